#include "core/run_server.h"

#include <thread>

#include "admin/console_reader.h"
#include "core/main_loop.h"

namespace zindle {

int runServer(const CommandLine& commandLine, const Platform& platform, ConsoleInput& console,
              const std::function<bool()>& stopRequested) {
  Server server(platform);
  server.state.versionToken = fromUtf8(commandLine.versionToken);
  server.state.versionServerHost = commandLine.versionHost;
  if (!startUp(server, commandLine.paths, console)) {
    teardown(server);
    return 0;
  }
  // The console thread blocks on input; it is not joined and ends with the
  // process.
  std::thread(consoleReader, std::ref(server), std::ref(console)).detach();
  runMainLoop(server, stopRequested);
  teardown(server);
  return 0;
}

}  // namespace zindle
