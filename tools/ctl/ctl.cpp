// zindle-ctl: the operator's commands, sent to a running server's control
// socket. With a command on the command line it sends that one and prints
// its answers; without one it sends each line of standard input in turn.
// The server ends the answers to each line with an empty line.
//
// Exit codes: 0 when every command got its answers, 1 when the socket cannot
// be reached or the server ended before answering, 2 for a command it will
// not send.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

namespace {

const char* const kUsage =
    "Usage: zindle-ctl [--socket=PATH] [COMMAND...]\n"
    "\n"
    "Sends COMMAND (its words joined by blanks) to the server's control socket and\n"
    "prints the answers; without COMMAND, sends each line of standard input.\n"
    "  --socket=PATH  the control socket (default zindle.sock in the current folder)\n";

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool sendLine(const std::string& line) {
    const std::string bytes = line + "\n";
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      sent += static_cast<size_t>(count);
    }
    return true;
  }

  // Prints answer lines up to the empty line that ends them. False when the
  // connection ended first (the server stopped, as after "exit").
  bool printAnswers() {
    while (true) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.empty()) return true;
        std::cout << line << "\n" << std::flush;
        continue;
      }
      char buffer[4096];
      ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(count));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath = "zindle.sock";
  std::string command;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (command.empty() && argument.rfind("--socket=", 0) == 0) {
      socketPath = argument.substr(9);
    } else if (command.empty() && (argument == "--help" || argument == "-h")) {
      std::cout << kUsage;
      return 0;
    } else if (argument.find_first_of("\r\n") != std::string::npos) {
      // The server reads one command a line: a line end inside a word would
      // send what follows it as a second command (say hi, then motd x).
      std::cerr << "zindle-ctl: a command cannot contain a line break (CR or LF); nothing was sent.\n"
                << "Send several commands one a line on standard input.\n\n"
                << kUsage;
      return 2;
    } else {
      command += (command.empty() ? "" : " ") + argument;
    }
  }
  const int fd = connectTo(socketPath);
  if (fd < 0) {
    std::cerr << "zindle-ctl: cannot connect to " << socketPath << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  Connection connection(fd);
  if (argc > 1 && !command.empty()) {
    if (!connection.sendLine(command) || !connection.printAnswers()) {
      // "exit" ends the server before its empty line can follow.
      return command == "exit" ? 0 : 1;
    }
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!connection.sendLine(line) || !connection.printAnswers()) return line == "exit" ? 0 : 1;
  }
  return 0;
}
