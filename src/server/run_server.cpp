#include "server/run_server.h"

#include <memory>
#include <thread>

#include "admin/admin_commands.h"
#include "admin/console_reader.h"
#include "game/tag_table.h"
#include "server/main_loop.h"

namespace zindle {

void connectLayers(Server& server) {
  server.upper.messages = &messageTable();
  server.upper.runAdminCommand = runAdminCommand;
}

int runServer(const CommandLine& commandLine, const Platform& platform, ConsoleInput& console,
              const std::function<bool()>& stopRequested) {
  auto owned = std::make_unique<Server>(platform);
  Server& server = *owned;
  connectLayers(server);
  server.defences.maxConnectionsPerAddress = commandLine.maxPerAddress;
  server.state.versionToken = fromUtf8(commandLine.versionToken);
  server.state.versionServerHost = commandLine.versionHost;
  if (!startUp(server, commandLine.paths, console)) {
    teardown(server);
    return 0;
  }
  // The console thread blocks on input; it is not joined and ends with the
  // process.
  std::thread(consoleReader, std::ref(server), std::ref(console)).detach();
  // From here on the console thread refers to the server until the process
  // ends, so the server is never destroyed.
  owned.release();
  runMainLoop(server, stopRequested);
  // A command typed right now must not run on a closed log or closed
  // sockets: the lock is taken for good.
  server.stateLock.lock();
  teardown(server);
  return 0;
}

}  // namespace zindle
