/*
 * Runs the server binary in a temporary directory and lets a test drive it through a pipe and
 * signals. RunningServer writes the configuration, maps and map list first, then creates the
 * ServerProcess that forks and executes the binary there. What the server prints and logs ends up
 * in files of that directory, so the waiting methods read a whole file again and again until the
 * text appears or the time is up. ServerProcess only refers to the directory, which therefore has
 * to outlive it.
 */
#include "e2e_harness.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <netinet/in.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zindle::testing {

std::string ConfigLines::text() const {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

// Both bounds are inclusive, so a 20 by 20 map has 21 * 21 = 441 cell lines after its four header
// lines. Cells go row by row, x running fastest; 0 marks a blocked cell and 1 a free one.
std::string mapFileText(const std::string& title, int width, int height, int objects,
                        const std::vector<std::pair<int, int>>& blocked) {
  std::string out = title + "\r\n" + std::to_string(width) + "\r\n" + std::to_string(height) + "\r\n" +
                    std::to_string(objects) + "\r\n";
  for (int y = 0; y <= height; ++y) {
    for (int x = 0; x <= width; ++x) {
      bool isBlocked = false;
      for (auto [bx, by] : blocked) isBlocked = isBlocked || (bx == x && by == y);
      out += isBlocked ? "0\r\n" : "1\r\n";
    }
  }
  return out;
}

namespace {

// Binding to every interface makes a port count as taken when another socket holds it on just one
// address. The probe socket is closed again before the result is returned, so the caller can bind
// the port itself.
bool portFree(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Gives up after 50 candidates and returns 0.
int freePort() {
  // Ask the system for a free TCP port and check that UDP has it free too.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose at bind; getsockname then tells which port it chose.
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    int port = ntohs(address.sin_port);
    if (portFree(SOCK_STREAM, port) && portFree(SOCK_DGRAM, port)) return port;
  }
  return 0;
}

TempDirectory::TempDirectory() {
  // mkdtemp replaces the six X in place, so it needs a writable buffer, not a constant.
  std::string pattern = (std::filesystem::temp_directory_path() / "zindle-e2e-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  path_ = made != nullptr ? made : pattern;
}

TempDirectory::~TempDirectory() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDirectory::write(const std::string& name, const std::string& bytes) const {
  // Binary mode keeps the "\r\n" line ends as given.
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string TempDirectory::read(const std::string& name) const {
  // A file that does not exist yet reads as empty, so the polling methods can start before the
  // server has created it.
  std::ifstream in(file(name), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool TempDirectory::exists(const std::string& name) const { return std::filesystem::exists(file(name)); }

ServerProcess::ServerProcess(const TempDirectory& directory, const ServerOptions& options) : directory_(directory) {
  int pipeEnds[2];
  // Close-on-exec, so that a second server started meanwhile does not hold
  // this one's input open.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return;
  std::vector<std::string> command;
  command.push_back(options.binary.empty() ? std::string(ZINDLE_SERVER_BINARY) : options.binary);
  for (const std::string& argument : options.arguments) command.push_back(argument);
  // Emptied before the fork, not in the child: a server started again in
  // the same folder must not be taken for started (nor its signals be sent
  // before it can take them) on the output of the one before.
  const int out = ::open((directory.path() + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  // The copies dup2 makes do not inherit close-on-exec, so the three standard streams survive the
  // exec while the original descriptors close.
  if (pid_ == 0) {
    ::dup2(pipeEnds[0], STDIN_FILENO);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // _Exit leaves without running the test process's exit handlers or flushing its copied buffers
    // a second time.
    if (::chdir(directory.path().c_str()) != 0) std::_Exit(127);
    if (options.openFileLimit > 0) {
      // Descriptors the test process left open would count against the
      // limit; the server needs none of them.
      ::close_range(3, ~0u, 0);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      // Only the soft limit changes; the hard one stays as read.
      limit.rlim_cur = static_cast<rlim_t>(options.openFileLimit);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(127);
    }
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    // The user's own group alone: root's groups would stay on otherwise.
    if (options.uid != -1 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(options.uid)) != 0 ||
                              ::setuid(static_cast<uid_t>(options.uid)) != 0)) {
      // The user changes last, because without root the process could no longer change its groups.
      std::_Exit(127);
    }
    if (options.underFaketime) {
      // The library the faketime command would preload, preloaded here: the
      // command stays in between as the server's parent, so signals would
      // reach it instead of the server and a killed test would leave the
      // server running.
      ::setenv("LD_PRELOAD", "/usr/$LIB/faketime/libfaketime.so.1", 1);
      ::setenv("FAKETIME", ("+0 x" + std::to_string(options.faketimeSpeed)).c_str(), 1);
    }
    // The pointers refer to the strings in command, which must stay unchanged until the exec;
    // execvp needs the closing null.
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only when the exec failed; waitForExit then reports 127.
    std::_Exit(127);
  }
  ::close(pipeEnds[0]);
  if (out >= 0) ::close(out);
  input_ = pipeEnds[1];
}

ServerProcess::~ServerProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Collects the killed child so that it does not stay behind as a zombie.
    waitForExit(5s);
  }
  closeInput();
}

void ServerProcess::typeLine(const std::string& line) {
  std::string bytes = line + "\n";
  if (input_ >= 0) {
    ssize_t written = ::write(input_, bytes.data(), bytes.size());
    (void)written;
  }
}

void ServerProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  // Makes a second close, or a later typeLine, do nothing.
  input_ = -1;
}

void ServerProcess::signal(int signalNumber) {
  if (pid_ > 0) ::kill(pid_, signalNumber);
}

std::optional<int> ServerProcess::waitForExit(std::chrono::milliseconds timeout) {
  // waitpid hands out a child's status only once, so it is kept for later calls.
  if (exitCode_) return exitCode_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Death by a signal is reported as in a shell: SIGKILL, 9, gives 137.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exitCode_;
    }
    // Checked after the poll, so a timeout of zero still looks once, which running() relies on.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

bool ServerProcess::running() {
  if (pid_ <= 0 || exitCode_) return false;
  return !waitForExit(0ms).has_value();
}

std::string ServerProcess::output() const { return directory_.read("stdout.txt"); }

std::vector<std::string> logTexts(const std::string& log) {
  std::vector<std::string> texts;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first mark splits the line: "x :: a :: b" gives "a :: b". Lines without a mark are
    // dropped.
    size_t mark = line.find(" :: ");
    if (mark != std::string::npos) texts.push_back(line.substr(mark + 4));
  }
  return texts;
}

RunningServer::RunningServer(ConfigLines config, std::map<std::string, std::string> maps, ServerOptions options) {
  port = options.port != 0 ? options.port : freePort();
  // Replaces whatever port the caller's configuration had.
  config.set(5, std::to_string(port));
  directory.write("config.dat", config.text());
  std::string list;
  // The map iterates in key order, so alpha is listed before beta whatever order the test wrote
  // them in.
  for (const auto& [name, text] : maps) {
    directory.write(name + ".dat", text);
    list += name + "\r\n";
  }
  directory.write("maps.list", list);
  // Written last, so an entry named like a file above replaces it.
  for (const auto& [name, bytes] : options.files) directory.write(name, bytes);
  process = std::make_unique<ServerProcess>(directory, options);
  waitForOutput("Server initialized.");
}

bool RunningServer::waitForLogLine(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : logTexts(log())) {
      // The whole text must match, unlike waitForOutput, which accepts a part; lines logged before
      // the call count too.
      if (line == text) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool RunningServer::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process->output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace zindle::testing
