#include "admin/console_reader.h"

#include "admin/admin_commands.h"

namespace zindle {

void consoleReader(Server& server, ConsoleInput& input) {
  std::string line;
  while (input.readLine(line)) {
    std::lock_guard<std::mutex> lock(server.stateLock);
    if (server.exitRequested) return;
    server.state.commandLine = fromUtf8(line);
    runAdminCommand(server, 0);
    // An empty server's loop may be asleep for seconds: it looks at once at
    // what the command changed ("exit" above all).
    server.transport.wakeUp();
  }
}

}  // namespace zindle
