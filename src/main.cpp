// zindle-server: parses the command line, wires the real clock, sockets and
// console to the server and runs it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <signal.h>

#include "net/posix_transport.h"
#include "server/command_line.h"
#include "server/run_server.h"

namespace {

volatile std::sig_atomic_t stopSignal = 0;

void onStopSignal(int) { stopSignal = 1; }

// Standard input that reads nothing more once a stop signal has come, so a
// start-up failure waiting for Enter ends even when the signal came before
// the read began.
class ConsoleUntilStopped final : public zindle::ConsoleInput {
 public:
  bool readLine(std::string& line) override { return stopSignal == 0 && input_.readLine(line); }

 private:
  zindle::StandardInput input_;
};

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
  // Without SA_RESTART a stop signal also ends a blocking console read, so a
  // start-up failure that waits for Enter ends on SIGTERM too.
  struct sigaction stop {};
  stop.sa_handler = onStopSignal;
  sigemptyset(&stop.sa_mask);
  stop.sa_flags = 0;
  sigaction(SIGINT, &stop, nullptr);
  sigaction(SIGTERM, &stop, nullptr);

  zindle::SteadyClock clock;
  zindle::SeededRandom random;
  zindle::PosixTransport transport;
  zindle::StandardOutput consoleOutput;
  zindle::SystemLocalTime localTime;
  ConsoleUntilStopped consoleInput;
  zindle::Platform platform{clock, random, transport, consoleOutput, localTime};
  int code = zindle::runServer(commandLine, platform, consoleInput, [] { return stopSignal != 0; });
  // The console thread may still be blocked reading standard input; end the
  // process without unwinding it. Everything was flushed by teardown (not
  // stdin: flushing all streams would wait for the reader holding its lock).
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
