// zindle-server: parses the command line, wires the real clock, sockets and
// console to the server and runs it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/command_line.h"
#include "core/posix_transport.h"
#include "core/run_server.h"

namespace {

volatile std::sig_atomic_t stopSignal = 0;

void onStopSignal(int) { stopSignal = 1; }

}  // namespace

int main(int argc, char** argv) {
  zindle::CommandLine commandLine = zindle::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!commandLine.error.empty()) {
    std::cerr << "zindle-server: " << commandLine.error << "\n\n" << zindle::usageText();
    return 2;
  }
  if (commandLine.help) {
    std::cout << zindle::usageText();
    return 0;
  }
  if (commandLine.version) {
    std::cout << "zindle-server 3000\n";
    return 0;
  }

  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);

  zindle::SteadyClock clock;
  zindle::SeededRandom random;
  zindle::PosixTransport transport;
  zindle::StandardOutput consoleOutput;
  zindle::SystemLocalTime localTime;
  zindle::StandardInput consoleInput;
  zindle::Platform platform{clock, random, transport, consoleOutput, localTime};
  int code = zindle::runServer(commandLine, platform, consoleInput, [] { return stopSignal != 0; });
  // The console thread may still be blocked reading standard input; end the
  // process without unwinding it. Everything was flushed by teardown (not
  // stdin: flushing all streams would wait for the reader holding its lock).
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
