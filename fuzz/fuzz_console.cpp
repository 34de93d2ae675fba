// The operator's interpreter: one command line after another, against a
// server with three joined players and one that has only connected. A line
// reaches the interpreter the two ways an operator's line does:
//   - as a line of the control socket (zindle-ctl), through
//     runControlCommand, which logs it, answers a line that is no command and
//     hands the answers back; they are then made socket lines as the control
//     socket makes them;
//   - a line that begins with byte 0x02: the rest typed on the console, as
//     the console reader runs it (state.commandLine, then runAdminCommand).
// A line that begins with byte 0x01 is no command: the clock moves by the
// next byte's square in seconds and a pass runs, so timers and map changes
// mix with the commands.
// Besides the records' invariants: a control line that failed says why (an
// answer), and no answer made a socket line holds a line end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "admin/admin_commands.h"
#include "fuzz_world.h"
#include "server/main_loop.h"

namespace {

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "INVARIANT VIOLATED: %s\n", what);
  std::abort();
}

void runControlLine(zindle::Server& server, const std::string& line) {
  const zindle::CommandResult result = zindle::runControlCommand(server, zindle::fromUtf8(line));
  require(!result.failed || !result.answers.empty(), "a failed control line is answered why");
  for (const zindle::Text& answer : result.answers) {
    const std::string socketLine = zindle::toUtf8(zindle::withoutControlCharacters(answer));
    require(socketLine.find_first_of("\r\n") == std::string::npos, "an answer is one socket line");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zindle::fuzz::World world;
  zindle::Server& server = world.server;
  world.connectPlayer(1, "127.0.0.1", true);
  world.connectPlayer(2, "127.0.0.1", true);
  world.connectPlayer(3, "127.0.0.2", true);
  world.connectPlayer(4, "127.0.0.3", false);
  zindle::fuzz::requireJoined(world, 3);
  zindle::fuzz::checkInvariants(world);

  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= input.size()) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line[0] == '\x01') {
      const int64_t n = line.size() > 1 ? static_cast<uint8_t>(line[1]) : 1;
      world.clock.advance(n * n * 1000);
      zindle::runPass(server);
    } else if (!line.empty() && line[0] == '\x02') {
      server.state.commandLine = zindle::fromUtf8(line.substr(1));
      zindle::runAdminCommand(server, 0);
    } else {
      runControlLine(server, line);
    }
    world.handleEvents();
    server.exitRequested = false;
    zindle::fuzz::checkInvariants(world);
  }
  return 0;
}
