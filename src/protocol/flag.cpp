// Capture the flag: take, drop, who has it, capture.
#include "protocol/handlers.h"

namespace zindle {

void handleTakeFlag(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleDropFlag(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleFlagHolder(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleCaptureFlag(Server& /*server*/, const MessageFields& /*fields*/) {}

}  // namespace zindle
