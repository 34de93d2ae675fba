/*
 * Runs the built server as a child process in a temporary directory and judges it from outside, by
 * its console output, its log, its exit code and the files it leaves. The usual path is that
 * prepareFiles writes a playable setup, ServerProcess starts the binary there, waitForOutput waits
 * for the line that marks the wanted state, and a signal, a typed line or a closed input moves the
 * server on. Lines reach the log file in batches, so a test that needs the whole log waits for the
 * exit first. Exit code 0 means a requested stop or printed information, 1 a failed start-up and 2
 * a refused option.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "e2e_harness.h"
#include "server/command_line.h"
#include "test_client.h"

namespace zindle::testing {
namespace {

// The directory as the operator prepares it: config.dat, maps.list naming
// testmap, testmap.dat. Returns the port written into the configuration.
int prepareFiles(const TempDirectory& dir, ConfigLines config = {}) {
  const int port = freePort();
  config.set(5, std::to_string(port));
  dir.write("config.dat", config.text());
  dir.write("maps.list", "testmap\r\n");
  dir.write("testmap.dat", mapFileText("Test Map", 20, 20, 4));
  return port;
}

std::vector<std::string> logOf(const TempDirectory& dir, const std::string& name = "server.log") {
  return logTexts(dir.read(name));
}

// Searches everything printed since the start, so a line that came before the call counts too. A
// timeout only returns false, which is why callers wrap it in an assertion; a process that has
// died is not noticed earlier.
bool waitForOutput(const ServerProcess& process, const std::string& text, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process.output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// True only for a whole line that is equal, not for a part of one.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The file names in the directory.
std::set<std::string> filesIn(const TempDirectory& dir) {
  // A sorted set, because the directory lists its entries in no fixed order and the tests compare
  // the result as a whole.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A socket holding the port, as another program would.
class PortHolder {
 public:
  PortHolder(int type, int port) : fd_(::socket(AF_INET, type, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // Only a stream socket can listen; for a datagram socket the bind alone takes the port.
    if (type == SOCK_STREAM) bound_ = bound_ && ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  // Each object owns its descriptor, and a copy would close it twice.
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// The log from the first configuration line to the end of start-up, for the files of prepareFiles.
// Entries 5 ("PORT") and 21 ("FILE") are placeholders that the test fills in by index, so a line
// added before them moves those indexes. The camping numbers are the configured 20 and 5 times
// 1000.
const std::vector<std::string> kStartUpLines = {
    "Reading config.dat...",
    "Server name is Test Server",
    "Server MOTD is set to Hello there",
    "Game mode is 1",
    "Echo is set to 1",
    "Port is PORT",
    "MaxPlayers is 8",
    "Frags till map change is 10",
    "Time till map change: 30",
    "Sounds are set to 0",
    "Cheats are set to 0",
    "Logging is 1",
    "Map sending is 1",
    "Announce Camping is 1,20000,5000",
    "Announce To Server List is 0",
    "Done!",
    "Reading map list",
    "Read testmap",
    "1 maps found",
    "Reading banned IP's",
    "Reading map testmap",
    "FILE",
    "Map is Test Map",
    "x: 20, y: 20",
    "Num Obj: 4",
    "Done",
    "Server initialized.",
};

TEST(StartUpEndToEnd, WithoutArgumentsReadsTheDefaultFilesAndLogsEverySetting) {
  TempDirectory dir;
  const int port = prepareFiles(dir);
  ServerProcess process(dir);
  ASSERT_TRUE(waitForOutput(process, "Server initialized."));
  // Stopping the server writes out the rest of the log, so the file is complete once the exit has
  // been seen.
  process.signal(SIGTERM);
  ASSERT_EQ(process.waitForExit(), 0);

  std::vector<std::string> log = logOf(dir);
  auto reading = std::find(log.begin(), log.end(), "Reading config.dat...");
  ASSERT_NE(reading, log.end());
  EXPECT_EQ(log.front(), "Version check off");
  // What comes before the configuration is left out of the comparison, apart from the first line
  // checked above.
  std::vector<std::string> fromConfig(reading, log.end());
  std::vector<std::string> expected = kStartUpLines;
  expected[5] = "Port is " + std::to_string(port);
  // Then where it listens, and at the end why it stopped.
  expected.push_back("Listening on 0.0.0.0:" + std::to_string(port) + " (TCP and UDP)");
  // The path is resolved first, because the temporary directory may lie behind a symbolic link
  // while the log shows the real path.
  expected.push_back("Control socket: " + (std::filesystem::canonical(dir.path()) / "zindle.sock").string());
  expected.push_back("Server stopped (SIGTERM)");
  // The line after "Reading map" identifies the opened file by any nonzero number.
  ASSERT_EQ(fromConfig.size(), expected.size());
  EXPECT_NE(fromConfig[21], "0");
  EXPECT_FALSE(fromConfig[21].empty());
  // Taken over from the log, so that the one comparison below can cover all the lines.
  expected[21] = fromConfig[21];
  EXPECT_EQ(fromConfig, expected);

  // The console shows the same dated lines; the password shows nowhere.
  const std::string output = process.output();
  EXPECT_NE(output.find(" :: Server initialized.\r\n"), std::string::npos);
  EXPECT_EQ(output.find("secret"), std::string::npos);
  EXPECT_EQ(dir.read("server.log").find("secret"), std::string::npos);
}

TEST(StartUpEndToEnd, StopSignalsEndWithCodeZeroAfterTheLogIsComplete) {
  for (const auto& [signalNumber, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    TempDirectory dir;
    prepareFiles(dir);
    // Without a line break at its end, so the server's own text begins exactly at offset 1000.
    // That the old text is still there shows that the log is appended to and not emptied.
    const std::string earlier(1000, 'x');
    dir.write("server.log", earlier);
    ServerProcess process(dir);
    ASSERT_TRUE(waitForOutput(process, "Server initialized."));
    // Well within the first 5000 ms: nothing has been flushed by a re-open yet.
    process.signal(signalNumber);
    EXPECT_EQ(process.waitForExit(), 0) << signalNumber;
    const std::string log = dir.read("server.log");
    EXPECT_EQ(log.substr(0, 1000), earlier);
    const std::vector<std::string> added = logTexts(log.substr(1000));
    ASSERT_FALSE(added.empty());
    EXPECT_EQ(added.front(), "Version check off");
    // The last line names the signal, so it was written after the signal arrived and still reached
    // the file.
    EXPECT_EQ(added.back(), std::string("Server stopped (") + name + ")") << signalNumber;
  }
}

TEST(StartUpEndToEnd, AnEndedConsoleInputLeavesTheServerRunning) {
  RunningServer server;
  // During a failed start-up an ended input releases the wait for Enter; in a running server it
  // must change nothing, so a client can still join afterwards.
  server.process->closeInput();
  TestClient client(server.port);
  EXPECT_EQ(client.join(kDefaultVersionToken), 1);
  EXPECT_TRUE(server.process->running());
  server.process->signal(SIGTERM);
  EXPECT_EQ(server.process->waitForExit(), 0);
}

// Naming one file switches off the default names of the others: maps.list lies in the directory,
// yet start-up ends as if there were no map list.
TEST(StartUpEndToEnd, OneArgumentLeavesTheMapListPathEmpty) {
  TempDirectory dir;
  prepareFiles(dir);
  dir.write("my.cfg", ConfigLines{}.text());
  ServerProcess process(dir, {.arguments = {"my.cfg"}});
  ASSERT_TRUE(waitForOutput(process, "Map file couldn't be read! Press enter to quit\r\n"));
  // It waits for Enter.
  EXPECT_TRUE(process.running());
  // An empty line is the Enter that the server waits for.
  process.typeLine("");
  EXPECT_EQ(process.waitForExit(), 1);
  const std::string output = process.output();
  EXPECT_NE(output.find(" :: Reading my.cfg...\r\n"), std::string::npos);
  EXPECT_EQ(output.find("config.dat"), std::string::npos);
  EXPECT_EQ(output.find("Server initialized."), std::string::npos);
  // The log path is empty too: no log file is written.
  EXPECT_EQ(filesIn(dir), (std::set<std::string>{"config.dat", "maps.list", "testmap.dat", "my.cfg", "stdout.txt"}));
}

TEST(StartUpEndToEnd, FourArgumentsNameEveryFile) {
  TempDirectory dir;
  ConfigLines config;
  const int port = freePort();
  config.set(5, std::to_string(port));
  dir.write("a.cfg", config.text());
  dir.write("b.list", "testmap\r\n");
  dir.write("testmap.dat", mapFileText("Test Map", 20, 20, 4));
  dir.write("d.bans", "10.0.0.1\r\n");
  // The names count by position: configuration, map list, log, bans. The option between the first
  // two takes no position, so b.list is still the second name.
  ServerProcess process(dir, {.arguments = {"a.cfg", "--version-host=", "b.list", "c.log", "d.bans"}});
  ASSERT_TRUE(waitForOutput(process, "Server initialized."));
  process.signal(SIGTERM);
  ASSERT_EQ(process.waitForExit(), 0);
  std::vector<std::string> log = logOf(dir, "c.log");
  EXPECT_TRUE(has(log, "Reading a.cfg..."));
  EXPECT_TRUE(has(log, "Read testmap"));
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(has(log, "Server initialized."));
  EXPECT_EQ(log.back(), "Server stopped (SIGTERM)");
  EXPECT_FALSE(dir.exists("server.log"));
}

TEST(StartUpEndToEnd, EachMissingFileEndsStartUpWithCodeOne) {
  // One way to break the prepared directory and the traces it must leave. The lambdas capture
  // nothing, so they fit the plain function pointer and work only on the directory passed in.
  struct Case {
    const char* name;
    void (*spoil)(const TempDirectory&);
    // Compared with the end of the log, so these are also the last lines written. In the "map"
    // case reading stops at the missing "lost", and the third entry of the list leaves no line.
    std::vector<std::string> lastLogLines;
    const char* consoleOnlyLine;  // printed undated, not in the log
  } cases[] = {
      {"config", [](const TempDirectory& d) { std::filesystem::remove(d.file("config.dat")); },
       {"Reading config.dat...", "Failed to read config.dat! Please run the configurator first! Press enter To quit"},
       nullptr},
      {"map list", [](const TempDirectory& d) { std::filesystem::remove(d.file("maps.list")); },
       {"Done!", "Reading map list"}, "Map file couldn't be read! Press enter to quit"},
      {"map", [](const TempDirectory& d) { d.write("maps.list", "testmap\r\nlost\r\ntestmap\r\n"); },
       {"Read testmap", "Read lost", "Error! Map lost not found!"}, nullptr},
      {"map size", [](const TempDirectory& d) { d.write("testmap.dat", mapFileText("Huge", 20, 4096, 0)); },
       {"Read testmap", "Error! Map testmap has an unusable size!"}, nullptr},
      {"every map", [](const TempDirectory& d) { d.write("maps.list", ""); },
       {"Reading map list", "0 maps found", "No maps to play"}, nullptr},
  };
  for (const Case& c : cases) {
    TempDirectory dir;
    prepareFiles(dir);
    // Must come before the process is started, which reads the files right away.
    c.spoil(dir);
    ServerProcess process(dir);
    // Nobody will press Enter: an input at its end does not hold the process.
    process.closeInput();
    ASSERT_EQ(process.waitForExit(), 1) << c.name;
    std::vector<std::string> log = logOf(dir);
    // Guards the step back from the end below: with three expected lines the log must hold at
    // least three.
    ASSERT_GE(log.size(), c.lastLogLines.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<long>(c.lastLogLines.size()), log.end()),
              c.lastLogLines)
        << c.name;
    EXPECT_FALSE(has(log, "Server initialized.")) << c.name;
    if (c.consoleOnlyLine != nullptr) {
      // The line break directly before the text shows that the line has no date in front of it.
      EXPECT_NE(process.output().find(std::string("\n") + c.consoleOnlyLine + "\r\n"), std::string::npos) << c.name;
    }
  }
}

TEST(StartUpEndToEnd, AStopSignalEndsTheWaitForEnter) {
  TempDirectory dir;
  prepareFiles(dir);
  std::filesystem::remove(dir.file("config.dat"));
  ServerProcess process(dir);
  // The input stays open and nothing is typed, so from here only the signal can end the wait.
  ASSERT_TRUE(waitForOutput(process, "Press enter To quit"));
  process.signal(SIGTERM);
  // The start-up failed, whatever ended the wait.
  ASSERT_EQ(process.waitForExit(), 1);
  ASSERT_FALSE(logOf(dir).empty());
  // The failure is still the last line: no line about a stop by signal follows it.
  EXPECT_EQ(logOf(dir).back(), "Failed to read config.dat! Please run the configurator first! Press enter To quit");
}

TEST(StartUpEndToEnd, APortInUseEndsStartUpWithTheLineOfTheFailedSocket) {
  const std::string tcpLine = "Could not create TCP socket. Please make sure nothing's using this port.";
  const std::string udpLine = "Could not create UDP socket. Please make sure nothing's using this port.";
  struct Case {
    bool holdTcp, holdUdp;
    // With both ports held the TCP line is expected, because the TCP socket is created first and
    // its failure ends start-up.
    std::string line;
  } cases[] = {{true, false, tcpLine}, {false, true, udpLine}, {true, true, tcpLine}};
  for (const Case& c : cases) {
    TempDirectory dir;
    const int port = prepareFiles(dir);
    // Declared before the process, so they are destroyed after it and the ports stay taken for as
    // long as it runs.
    std::optional<PortHolder> tcp, udp;
    if (c.holdTcp) tcp.emplace(SOCK_STREAM, port);
    if (c.holdUdp) udp.emplace(SOCK_DGRAM, port);
    // A holder that could not take the port would let the server start, and the wait below would
    // fail for the wrong reason.
    ASSERT_TRUE((!tcp || tcp->bound()) && (!udp || udp->bound()));
    // The input stays open: a socket failure does not wait for Enter.
    ServerProcess process(dir);
    ASSERT_EQ(process.waitForExit(), 1) << c.line;
    std::vector<std::string> log = logOf(dir);
    ASSERT_GE(log.size(), 3u);
    // The system's reason follows the line.
    EXPECT_EQ(log.back(), "Address already in use");
    EXPECT_EQ(*(log.end() - 2), c.line);
    // Exactly one of the two lines in the whole log: the server gives up at the first socket that
    // fails.
    EXPECT_EQ(std::count(log.begin(), log.end(), tcpLine) + std::count(log.begin(), log.end(), udpLine), 1);
    EXPECT_EQ(*(log.end() - 3), "Done");  // right after the first map
  }
}

TEST(StartUpEndToEnd, HelpAndVersionPrintAndExitWithZero) {
  struct Case {
    const char* argument;
    const char* printed;
  } cases[] = {{"--help", "Usage: zindle-server"}, {"-h", "Usage: zindle-server"}, {"--version", "3000"}};
  for (const Case& c : cases) {
    TempDirectory dir;
    prepareFiles(dir);
    ServerProcess process(dir, {.arguments = {c.argument}});
    EXPECT_EQ(process.waitForExit(), 0) << c.argument;
    EXPECT_NE(process.output().find(c.printed), std::string::npos) << c.argument;
    // These options print and leave before the log is opened, although the directory is ready for
    // a normal start.
    EXPECT_FALSE(dir.exists("server.log")) << c.argument;
  }
}

// The command lines that README.md and docs/REFERENCE.md show are the
// usage's: the lines from "Usage: " to the first empty one, without that
// word and the indent it takes.
TEST(StartUpEndToEnd, TheDocumentsShowTheUsageOfHelp) {
  TempDirectory dir;
  prepareFiles(dir);
  ServerProcess process(dir, {.arguments = {"--help"}});
  ASSERT_EQ(process.waitForExit(), 0);
  const std::string output = process.output();
  const size_t start = output.find("Usage: ");
  ASSERT_NE(start, std::string::npos) << output;
  // "Usage: " has 7 characters, so the text starts at start + 7 and the length loses both start
  // and those 7. With the word at 0 and the empty line at 300, that is 293 characters from offset
  // 7.
  std::istringstream usageLines(output.substr(start + 7, output.find("\n\n", start) - start - 7));
  std::string expected;
  for (std::string line; std::getline(usageLines, line);) {
    // The first line has already lost the word, the later ones lose 7 characters of indent. The
    // min keeps substr from throwing on a line shorter than that.
    expected += (expected.empty() ? line : line.substr(std::min<size_t>(7, line.size()))) + "\n";
  }
  // Makes sure that the cut really holds the options before the documents are measured against it.
  ASSERT_NE(expected.find("[--stats=WHERE]"), std::string::npos) << expected;
  for (const char* document : {"README.md", "docs/REFERENCE.md"}) {
    std::ifstream in(std::string(ZINDLE_SOURCE_DIR) + "/" + document);
    // The extra parentheses keep this from being read as a function declaration. A document that
    // cannot be opened gives an empty text, which the search for the heading then reports.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Includes the opening fence, so that the block starts right behind the match.
    const std::string heading = "## Command line\n\n```\n";
    const size_t block = text.find(heading);
    ASSERT_NE(block, std::string::npos) << document;
    const size_t from = block + heading.size();
    EXPECT_EQ(text.substr(from, text.find("```", from) - from), expected) << document;
  }
}

TEST(StartUpEndToEnd, ARefusedOptionExitsWithTwoBeforeAnythingElse) {
  // Unknown options, alone or after a valid file name, and tokens that are empty or hold a "$", a
  // comma or a byte outside ASCII. The "$" also ends each message a client sends.
  const std::vector<std::vector<std::string>> refused = {
      {"--bogus"},
      {"config.dat", "--verbose=1"},
      {"--version-token="},
      {"--version-token=a$b"},
      {"--version-token=a,b", "config.dat"},
      {"--version-token=caf\xC3\xA9"},
  };
  for (const std::vector<std::string>& arguments : refused) {
    TempDirectory dir;
    prepareFiles(dir);
    // Taken before the start, so that a file made by the refused run would show up as a
    // difference.
    const std::set<std::string> before = filesIn(dir);
    ServerProcess process(dir, {.arguments = arguments});
    EXPECT_EQ(process.waitForExit(), 2) << arguments.back();
    const std::string output = process.output();
    EXPECT_NE(output.find("Usage: zindle-server"), std::string::npos) << arguments.back();
    EXPECT_EQ(output.find(" :: "), std::string::npos) << arguments.back();  // nothing was logged
    std::set<std::string> after = filesIn(dir);
    // This one comes from capturing the console, not from the server's own work.
    after.erase("stdout.txt");
    EXPECT_EQ(after, before) << arguments.back();
  }
}

TEST(StartUpEndToEnd, TheLogFileIsWrittenOutWhileTheServerRuns) {
  // Under a clock twenty times faster, the 5000 ms re-open comes quickly.
  RunningServer server({}, {{"testmap", mapFileText("Test Map", 20, 20, 4)}}, {.arguments = {}, .underFaketime = true});
  EXPECT_TRUE(server.waitForLogLine("Server initialized.", 5s));
  // Still running, so the line above reached the file through the periodic re-open and not through
  // the flush at the exit.
  EXPECT_TRUE(server.process->running());
  server.process->signal(SIGTERM);
  EXPECT_EQ(server.process->waitForExit(), 0);
}

// Waits for the name only; the file may still be empty when this returns true.
bool waitForFile(const TempDirectory& dir, const std::string& name, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!dir.exists(name)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(StartUpEndToEnd, SighupReopensAMovedLogAtOnceAndNothingElse) {
  RunningServer server;
  const TempDirectory& dir = server.directory;
  // The periodic re-open (every 5 s) shows itself by making a moved log
  // anew; right after it, only the signal can re-open within the next 5 s.
  std::filesystem::rename(dir.file("server.log"), dir.file("first.log"));
  // Up to 10 s, twice the period, since the move may fall anywhere within it.
  ASSERT_TRUE(waitForFile(dir, "server.log", 10s));
  server.process->typeLine("motd before the move");
  // Once the console shows the line it has been logged, so it belongs to the file that is moved
  // next.
  ASSERT_TRUE(server.waitForOutput(" :: MOTD changed to before the move\r\n"));
  std::filesystem::rename(dir.file("server.log"), dir.file("second.log"));
  server.process->signal(SIGHUP);
  // The new file comes well before the next periodic re-open, and the moved
  // one was flushed before it was let go.
  ASSERT_TRUE(waitForFile(dir, "server.log", 2s));
  EXPECT_TRUE(has(logOf(dir, "second.log"), "MOTD changed to before the move"));
  server.process->typeLine("motd after the move");
  server.process->typeLine("exit");
  EXPECT_EQ(server.process->waitForExit(), 0);
  // "exit" closes the log before the end; the stop line still reaches it.
  EXPECT_EQ(logOf(dir), (std::vector<std::string>{"MOTD changed to after the move", "Server stopped (exit command)"}));
}

}  // namespace
}  // namespace zindle::testing
