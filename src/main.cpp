// zindle-server: parses the command line, wires the real clock, sockets and
// console to the server and runs it.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <malloc.h>
#include <signal.h>

#include "base/build_version.h"
#include "net/posix_transport.h"
#include "server/check_files.h"
#include "server/command_line.h"
#include "server/run_server.h"

namespace {

// Set by the signal handlers and read by the main loop. Only a lock-free
// atomic may be touched from a handler while another thread reads it. The
// stop holds the number of the first stop signal, for the log; 0: none yet.
std::atomic<int> stopSignal{0};
std::atomic<bool> logReopenSignal{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// The transport whose wait a signal ends: the signal may reach another
// thread, and an empty server's loop may be asleep for seconds.
std::atomic<zindle::Transport*> signalWakes{nullptr};
static_assert(std::atomic<zindle::Transport*>::is_always_lock_free);

void onStopSignal(int number) {
  int none = 0;
  stopSignal.compare_exchange_strong(none, number);
  if (zindle::Transport* transport = signalWakes.load()) transport->wakeUp();
}
// Log rotation tools send SIGHUP once they have moved the log away.
void onLogReopenSignal(int) {
  logReopenSignal.store(true);
  if (zindle::Transport* transport = signalWakes.load()) transport->wakeUp();
}

// Standard input that reads nothing more once a stop signal has come, so a
// start-up failure waiting for Enter ends even when the signal came before
// the read began.
class ConsoleUntilStopped final : public zindle::ConsoleInput {
 public:
  bool readLine(std::string& line) override { return stopSignal.load() == 0 && input_.readLine(line); }

 private:
  zindle::StandardInput input_;
};

}  // namespace

int main(int argc, char** argv) {
  // A flood's bursts grow the beat's buffers past glibc's mmap threshold and
  // free them once sent; each such free raises the threshold, after which
  // the next bursts come from the heap, which gives back nothing freed below
  // its top: a minute of capture reports left 9 MiB resident for good. A
  // fixed threshold keeps every large buffer mapped on its own and returned
  // to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  zindle::CommandLine commandLine =
      zindle::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), zindle::processEnvironment());
  if (!commandLine.error.empty()) {
    std::cerr << "zindle-server: " << commandLine.error << "\n\n" << zindle::usageText();
    return 2;
  }
  if (commandLine.help) {
    std::cout << zindle::usageText();
    return 0;
  }
  if (commandLine.version) {
    // The first line as it always was, for whoever reads it; the build on
    // the second, and a build without git says why it has no description.
    const std::string build = zindle::buildVersion();
    std::cout << "zindle-server " << zindle::kProtocolVersion << "\nbuild " << build
              << (build == "unknown" ? " (the sources were not a git checkout when built)" : "") << "\n";
    return 0;
  }
  if (commandLine.check) {
    bool wouldStart = false;
    std::cout << zindle::checkFiles(commandLine, wouldStart);
    return wouldStart ? 0 : 1;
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
  // SIGHUP must not end the console read, so this one restarts it.
  struct sigaction reopen {};
  reopen.sa_handler = onLogReopenSignal;
  sigemptyset(&reopen.sa_mask);
  reopen.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &reopen, nullptr);

  zindle::SteadyClock clock;
  zindle::SeededRandom random;
  zindle::PosixTransport transport;
  signalWakes.store(&transport);
  zindle::StandardOutput consoleOutput;
  zindle::SystemLocalTime localTime;
  ConsoleUntilStopped consoleInput;
  zindle::Platform platform{clock, random, transport, consoleOutput, localTime};
  int code = zindle::runServer(commandLine, platform, consoleInput,
                               {[] { return stopSignal.load() != 0; }, [] { return logReopenSignal.exchange(false); },
                                [] { return stopSignal.load(); }});
  // The console thread may still be blocked reading standard input; end the
  // process without unwinding it. Everything was flushed by teardown (not
  // stdin: flushing all streams would wait for the reader holding its lock).
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
