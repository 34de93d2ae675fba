#include "admin/admin_commands.h"

namespace zindle {

void runAdminCommand(Server& server, int /*remote*/) { server.state.commandLine.clear(); }

void adminReply(Server& server, int /*remote*/, TextView text) { server.logLine(text); }

}  // namespace zindle
