// Chat, renames, name look-ups and the remote console entry.
#include "protocol/handlers.h"

namespace zindle {

void handleChat(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleRename(Server& /*server*/, const MessageFields& /*fields*/) {}
void handleWhois(Server& /*server*/, const MessageFields& /*fields*/) {}

}  // namespace zindle
