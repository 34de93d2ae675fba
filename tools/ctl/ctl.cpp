// zindle-ctl: the operator's commands, sent to a running server's control
// socket. With a command on the command line it sends that one and prints
// its answers; without one it sends each line of standard input in turn.
// The server follows the answers to each line with a status line, which is
// not printed, and an empty line (see net/control_protocol.h).
//
// Exit codes: 0 when every command did what was asked; 1 when the server
// answered a failure for one (an unknown command, a slot nobody holds, a
// missing map...), when the socket cannot be reached, or the server ended
// before answering or did not answer within --timeout; 2 for a usage error
// (an unknown option, a command it will not send).
//
// The server runs each line under the lock its main loop holds for a pass,
// so an answer within the limit also tells that the loop is turning. An
// empty line is answered too, with nothing and without a log line: --ping
// sends one, for a health check that runs every few seconds.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "net/control_protocol.h"

namespace {

const char* const kUsage =
    "Usage: zindle-ctl [--socket=PATH] [--timeout=SECONDS] [--ping | [--] COMMAND...]\n"
    "       zindle-ctl --help | --version\n"
    "\n"
    "Sends COMMAND (its words joined by blanks) to the server's control socket and\n"
    "prints the answers; without COMMAND, sends each line of standard input.\n"
    "\"zindle-ctl help\" lists the server's commands.\n"
    "  --socket=PATH      the control socket (default zindle.sock in the current folder)\n"
    "  --ping             send an empty line, which the server answers with nothing once\n"
    "                     its main loop lets a command through; nothing is logged\n"
    "  --timeout=SECONDS  the most connecting may take, and then each command until its\n"
    "                     answers are in; past it, exit with 1 (default: no limit)\n"
    "  --help, -h         print this and exit\n"
    "  --version          print the version and exit\n"
    "\n"
    "Exit status: 0 when every command did what was asked; 1 when the server answered\n"
    "a failure (an unknown command, a free slot, a missing map...), could not be\n"
    "reached or did not answer in time; 2 for a usage error.\n";

// The most a day: a longer limit is no limit a person would set.
constexpr double kMaxTimeoutSeconds = 86400;

using Clock = std::chrono::steady_clock;

// When the current step must be done by; none: no limit.
class Deadline {
 public:
  Deadline() = default;
  explicit Deadline(std::optional<double> seconds) {
    if (seconds) {
      end_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
    }
  }
  bool limited() const { return end_.has_value(); }
  // For poll: -1 without a limit, else the milliseconds left, rounded up so
  // that a wait never ends just before the limit.
  int pollMs() const {
    if (!end_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
  }
  // For a socket timeout, where zero means none: at least a microsecond.
  timeval left() const {
    const auto micro = std::max<int64_t>(1, std::chrono::ceil<std::chrono::microseconds>(*end_ - Clock::now()).count());
    return timeval{static_cast<time_t>(micro / 1000000), static_cast<suseconds_t>(micro % 1000000)};
  }

 private:
  std::optional<Clock::time_point> end_;
};

// How a command ended: done or failed as the server's status line said.
enum class Outcome { done, failed, closed, timedOut };

// Waits until the socket is ready for events or the deadline passes.
bool waitFor(int fd, short events, const Deadline& deadline) {
  while (true) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, deadline.pollMs());
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Outcome sendLine(const std::string& line, const Deadline& deadline) {
    const std::string bytes = line + "\n";
    size_t sent = 0;
    while (sent < bytes.size()) {
      if (!waitFor(fd_, POLLOUT, deadline)) return Outcome::timedOut;
      ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count <= 0) return Outcome::closed;
      sent += static_cast<size_t>(count);
    }
    return Outcome::done;
  }

  // Prints answer lines up to the empty line that ends them, the status
  // line left out; closed when the connection ended first (the server
  // stopped, as after "exit"). A reply without a status line, from a server
  // older than the status line, counts as done.
  Outcome printAnswers(const Deadline& deadline) {
    Outcome status = Outcome::done;
    while (true) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.empty()) return status;
        if (line == zindle::kControlDone || line == zindle::kControlFailed) {
          status = line == zindle::kControlFailed ? Outcome::failed : Outcome::done;
          continue;
        }
        std::cout << line << "\n" << std::flush;
        continue;
      }
      if (!waitFor(fd_, POLLIN, deadline)) return Outcome::timedOut;
      char buffer[4096];
      ssize_t count = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (count <= 0) return Outcome::closed;
      pending_.append(buffer, static_cast<size_t>(count));
    }
  }

  // One command: sent, then its answers printed, by the deadline.
  Outcome run(const std::string& line, const Deadline& deadline) {
    const Outcome sent = sendLine(line, deadline);
    return sent == Outcome::done ? printAnswers(deadline) : sent;
  }

 private:
  int fd_;
  std::string pending_;
};

// A full listen queue (a server that does not accept) holds a connect on a
// Unix socket; the send timeout bounds that wait, and it fails with EAGAIN.
int connectTo(const std::string& path, const Deadline& deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (deadline.limited()) {
    const timeval limit = deadline.left();
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// A number of seconds above 0 and at most a day; nothing when it is not one.
std::optional<double> parseTimeout(const std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(seconds > 0 && seconds <= kMaxTimeoutSeconds)) return std::nullopt;
  return seconds;
}

// The exit code for how a command ended; "exit" may end the server before
// its status line can follow, so a closed connection is its success.
int exitCodeFor(Outcome outcome, const std::string& command, const std::string& socketPath,
                const std::string& timeoutText) {
  if (outcome == Outcome::done) return 0;
  if (outcome == Outcome::failed) return 1;
  if (outcome == Outcome::closed) return command == "exit" ? 0 : 1;
  std::cerr << "zindle-ctl: no answer from " << socketPath << " within " << timeoutText << " s\n";
  return 1;
}

// A usage error: said on standard error with the usage, exit code 2.
int refuse(const std::string& why) {
  std::cerr << "zindle-ctl: " << why << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath = "zindle.sock";
  std::optional<double> timeout;
  std::string timeoutText;
  bool ping = false;
  std::string command;
  // Options come before the command; from its first word on, or after "--",
  // every argument is a word of it.
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (options && argument == "--") {
      options = false;
    } else if (options && argument.rfind("--socket=", 0) == 0) {
      socketPath = argument.substr(9);
      if (socketPath.empty()) return refuse("--socket takes the path of the control socket.");
    } else if (options && argument.rfind("--timeout=", 0) == 0) {
      timeoutText = argument.substr(10);
      timeout = parseTimeout(timeoutText);
      if (!timeout) return refuse("--timeout takes a number of seconds above 0, at most 86400.");
    } else if (options && argument == "--ping") {
      ping = true;
    } else if (options && (argument == "--help" || argument == "-h")) {
      std::cout << kUsage;
      return 0;
    } else if (options && argument == "--version") {
      std::cout << "zindle-ctl " << ZINDLE_VERSION << "\n";
      return 0;
    } else if (options && argument.size() > 1 && argument[0] == '-') {
      // Sent on, an option mistyped would reach the server as a command.
      return refuse("unknown option " + argument + "; nothing was sent.");
    } else if (argument.find_first_of("\r\n") != std::string::npos) {
      // The server reads one command a line: a line end inside a word would
      // send what follows it as a second command (say hi, then motd x).
      return refuse("a command cannot contain a line break (CR or LF); nothing was sent.\n"
                    "Send several commands one a line on standard input.");
    } else {
      options = false;
      command += (command.empty() ? "" : " ") + argument;
    }
  }
  if (ping && !command.empty()) return refuse("--ping sends no command; nothing was sent.");
  // One command on the command line is bounded as a whole, connecting
  // included, so the limit is what a health check waits at most.
  const Deadline start(timeout);
  const int fd = connectTo(socketPath, start);
  if (fd < 0) {
    if (timeout && (errno == EAGAIN || errno == EINPROGRESS)) {
      std::cerr << "zindle-ctl: cannot connect to " << socketPath << " within " << timeoutText << " s\n";
    } else {
      std::cerr << "zindle-ctl: cannot connect to " << socketPath << ": " << std::strerror(errno) << "\n";
    }
    return 1;
  }
  Connection connection(fd);
  if (ping || !command.empty()) return exitCodeFor(connection.run(command, start), command, socketPath, timeoutText);
  // The limit is for each command from when it is sent: waiting for the
  // next line of standard input is not the server's time. A command that
  // failed does not stop the ones after it (each answers for itself), but
  // the exit code tells of it; a lost connection ends the run.
  std::string line;
  int result = 0;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const Outcome outcome = connection.run(line, Deadline(timeout));
    const int code = exitCodeFor(outcome, line, socketPath, timeoutText);
    if (outcome != Outcome::failed && code != 0) return code;
    result = std::max(result, code);
  }
  return result;
}
