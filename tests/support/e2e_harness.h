// End-to-end tests: the real binary started in a temporary directory, spoken
// to over loopback sockets and through its console, its log read back.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zindle::testing {

using namespace std::chrono_literals;

// The 17 lines of a configuration file, each settable by index (1-based).
struct ConfigLines {
  std::vector<std::string> lines{"Test Server", "Hello there", "1", "1", "0", "8", "10", "30", "0",
                                 "0", "1", "1", "secret", "1", "20", "5", "0"};
  ConfigLines& set(size_t lineNumber, const std::string& value) {
    lines[lineNumber - 1] = value;
    return *this;
  }
  std::string text() const;
};

// A map file: title, highest x and y, object count, then the cells. Every
// cell is free unless blocked says otherwise.
std::string mapFileText(const std::string& title, int width, int height, int objects,
                        const std::vector<std::pair<int, int>>& blocked = {});

// A free TCP and UDP port on the loopback interface.
int freePort();

class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

struct ServerOptions {
  std::vector<std::string> arguments;
  bool underFaketime = false;  // clock and sleeps faster, by faketimeSpeed
  int faketimeSpeed = 20;
  // When above 0, the most descriptors the server may have open (ulimit -n),
  // counting its standard input and outputs; it inherits no others then.
  int openFileLimit = 0;
  // The game port; 0: a free one, chosen when the server is set up.
  int port = 0;
  // Variables set in the server's environment, beside those it inherits.
  std::vector<std::pair<std::string, std::string>> environment{};
  // When not -1, the server runs as this user (the test must be root), from
  // binary then, since that user may not reach the build folder.
  int uid = -1;
  // The program started; empty: the server built with the tests.
  std::string binary{};
  // More files for the working directory, written before the server starts
  // (RunningServer): a zindle.conf, say.
  std::map<std::string, std::string> files{};
};

// The running binary with a pipe to its standard input.
class ServerProcess {
 public:
  ServerProcess(const TempDirectory& directory, const ServerOptions& options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Types one line on the console.
  void typeLine(const std::string& line);
  void closeInput();
  void signal(int signalNumber);
  // The exit code once the process has ended, or nothing after the timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = 10s);
  bool running();
  pid_t pid() const { return pid_; }

  // What the server printed on standard output so far.
  std::string output() const;

 private:
  const TempDirectory& directory_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> exitCode_;
};

// A directory prepared with a configuration (port filled in), a map list and
// maps, and the server started in it and ready for clients.
class RunningServer {
 public:
  explicit RunningServer(ConfigLines config = {},
                         std::map<std::string, std::string> maps = {{"testmap", mapFileText("Test Map", 20, 20, 4)}},
                         ServerOptions options = {});
  TempDirectory directory;
  int port = 0;
  std::unique_ptr<ServerProcess> process;

  std::string log() const { return directory.read("server.log"); }
  // Waits until the log file holds a line whose text (after " :: ") equals
  // the given one; the log is flushed every 5000 ms, so allow for that.
  bool waitForLogLine(const std::string& text, std::chrono::milliseconds timeout = 15s) const;
  // Waits until standard output holds the text.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
};

// The texts of the dated lines of a log, in order.
std::vector<std::string> logTexts(const std::string& log);

}  // namespace zindle::testing
