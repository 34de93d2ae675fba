// Teams and the statistics text.
#include "protocol/handlers.h"

namespace zindle {

void handleTeamChange(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleStatistics(Server& /*server*/, const MessageFields& /*fields*/) {}

}  // namespace zindle
