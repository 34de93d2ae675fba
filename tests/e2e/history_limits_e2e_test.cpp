// The match history against what one player, a full disk, a refusing
// database, a large history and a kill can do, with the real binary: a
// flood of captures and a flood of fresh names leave every other player's
// row and keep the server's memory, the spool and the pages bounded; a full
// disk tears no match; a record the database refuses is put aside; the
// operator's commands never hold the control socket; and a match the
// operator ended is on disk before a kill can take it.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "e2e_harness.h"
#include "history/match_spool.h"
#include "history_maker.h"
#include "http_get.h"
#include "postgres_cluster.h"
#include "server/command_line.h"
#include "sqlite_rows.h"
#include "test_client.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

using Rows = std::vector<std::string>;

const std::string kToken = kDefaultVersionToken;

// AddressSanitizer holds freed memory in quarantine on purpose and runs the
// server several times slower: there a flood is smaller and the server's
// memory is not judged (the rows and the spool still are).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::map<std::string, std::string> twoMaps() {
  return {{"alpha", mapFileText("Alpha", 20, 20, 0)}, {"beta", mapFileText("Beta", 20, 20, 0)}};
}

// No rotation by kills or minutes and no camping: only the operator ends a
// match.
ConfigLines operatorEndsMatches(const std::string& mode) {
  return ConfigLines().set(3, mode).set(7, "0").set(8, "0").set(14, "0");
}

// Polls until the read has count rows. The deadline is generous: on a
// loaded machine of two cores a write, a start or a change-over takes many
// times its usual time, and a condition met returns at once.
template <typename Read>
auto waitFor(Read read, size_t count, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto rows = read();
  while (rows.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    rows = read();
  }
  return rows;
}

Rows spoolGone(const TempDirectory& directory) {
  return directory.exists("stats.spool") ? Rows{} : Rows{"gone"};
}

// The spool's whole matches.
std::vector<MatchRecord> spooled(const TempDirectory& directory) {
  int64_t skipped = 0;
  return MatchSpool(directory.file("stats.spool")).load(skipped);
}

bool waitForStart(const ServerProcess& process) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process.output().find("Server initialized.") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A folder made ready as RunningServer makes it, for a server started by
// hand (after files of the test's own are in place). Returns the port.
int prepareFolder(const TempDirectory& folder, ConfigLines config, const std::map<std::string, std::string>& maps) {
  const int port = freePort();
  config.set(5, std::to_string(port));
  folder.write("config.dat", config.text());
  std::string list;
  for (const auto& [name, text] : maps) {
    folder.write(name + ".dat", text);
    list += name + "\r\n";
  }
  folder.write("maps.list", list);
  return port;
}

// A figure of /proc/PID/status, in kB.
int64_t processFigureKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

ToolRun control(const TempDirectory& folder, std::vector<std::string> arguments) {
  return runTool(ZINDLE_CTL_BINARY, arguments, folder.path());
}

// A shooter at cell (2, 10) kills the victim (slot victimSlot) twice.
void killTwice(TestClient& shooter, TestClient& victim, int victimSlot) {
  shooter.sendTcp("*UL*2000,10000$");
  for (int kill = 1; kill <= 2; ++kill) {
    victim.sendTcp("*X*6000,10000$");
    ASSERT_TRUE(shooter.waitForTcp("*X*" + std::to_string(victimSlot), 10s));
    shooter.sendTcp("*m*0,0,0$*H*0," + std::to_string(victimSlot) + ",1000,10$");
    ASSERT_TRUE(shooter.waitForTcp("*K*" + std::to_string(victimSlot), 10s));
  }
}

// Clients whose messages are read (and thrown away) on a thread, as a
// player's client reads what the server sends.
class Readers {
 public:
  explicit Readers(std::vector<TestClient*> clients) : clients_(std::move(clients)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (TestClient* client : clients_) client->drainTcp(0ms);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Readers() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::vector<TestClient*> clients_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(HistoryLimitsEndToEnd, AFloodOfCapturesBesideFourPlayersKeepsTheirRowsAndTheServersMemoryAndSpoolBounded) {
  // The database is away (a folder that does not exist), so that the match
  // waits in the spool to be measured, and is written at the next start.
  const std::vector<std::string> options = {"--stats=sqlite:db/stats.db", "--server-id=flood"};
  RunningServer server(operatorEndsMatches("4"), twoMaps(), ServerOptions{options});
  TestClient ann(server.port);
  TestClient bob(server.port);
  TestClient cid(server.port);
  TestClient dan(server.port);
  TestClient flooder(server.port);
  ASSERT_EQ(ann.join(kToken), 1);
  ASSERT_EQ(bob.join(kToken), 2);
  ASSERT_EQ(cid.join(kToken), 3);
  ASSERT_EQ(dan.join(kToken), 4);
  ASSERT_EQ(flooder.join(kToken), 5);
  ann.sendTcp("*me*Ann$*T*1$");
  bob.sendTcp("*me*Bob$*T*2$");
  cid.sendTcp("*me*Cid$");
  dan.sendTcp("*me*Dan$");
  flooder.sendTcp("*me*Flooder$");
  killTwice(ann, bob, 2);
  // Team 0's base is at cell (0, 0): Cid captures once, honestly.
  cid.sendTcp("*UL*0,0$*FA*$");
  ASSERT_TRUE(cid.waitForTcp("*ST*", 10s));
  const int64_t before = processFigureKb(server.process->pid(), "VmRSS");

  // The flood: captures at the base, as fast as the connection takes them,
  // a capture each five bytes, while every client reads what comes.
  constexpr int64_t kCaptures = kSanitized ? 20000 : 120000;
  {
    Readers readers({&ann, &bob, &cid, &dan});
    flooder.sendTcp("*UL*0,0$");
    const std::string chunk = [] {
      std::string text;
      for (int i = 0; i < 10000; ++i) text += encodeClientText("*FA*$");
      return text;
    }();
    for (int64_t sent = 0; sent < kCaptures; sent += 10000) {
      flooder.sendRawTcp(chunk);
      flooder.drainTcp(0ms);
    }
    // Answered after every capture before it.
    flooder.sendTcp("*who*$");
    ASSERT_TRUE(flooder.waitForTcp("*smsg*Team Death Match stats: ", 120s));
  }
  const int64_t afterFlood = processFigureKb(server.process->pid(), "VmRSS");

  // The operator ends the match; its record waits in the spool.
  const ToolRun changed = control(server.directory, {"map", "beta"});
  ASSERT_EQ(changed.exitCode, 0) << changed.output << changed.errors;
  ASSERT_EQ(waitFor([&] { return spooled(server.directory); }, 1).size(), 1u) << server.process->output();
  const int64_t peak = processFigureKb(server.process->pid(), "VmHWM");
  const std::string spool = server.directory.read("stats.spool");
  std::cerr << "resident before " << before << " kB, after the flood " << afterFlood << " kB, peak " << peak
            << " kB; spool " << spool.size() << " bytes\n";
  // Held as rounds, the flood would take some 20 MB more and a line of a few
  // MB; bounded, the record is a few tens of kB and the server stays near
  // its size at rest (about 11 MB).
  if (!kSanitized) {
    EXPECT_LT(peak, 32 * 1024);
    EXPECT_LT(afterFlood - before, 8 * 1024);
  }
  EXPECT_LT(spool.size(), 400u * 1024);
  EXPECT_EQ(std::count(spool.begin(), spool.end(), '\n'), 1);

  server.process->signal(SIGTERM);
  ASSERT_TRUE(server.process->waitForExit(10s).has_value());
  std::filesystem::create_directory(server.directory.file("db"));
  ServerProcess again(server.directory, ServerOptions{options});
  ASSERT_TRUE(waitForStart(again));
  const std::string db = server.directory.file("db/stats.db");
  ASSERT_EQ(waitFor([&] { return sqliteRows(db, "SELECT id FROM matches"); }, 1).size(), 1u);
  // Every player, with the server's own figures.
  EXPECT_EQ(sqliteRows(db, "SELECT name, team, kills, deaths, captures, at_end FROM match_players ORDER BY name"),
            (Rows{"Ann|1|2|0|0|1", "Bob|2|0|2|0|1", "Cid|0|0|0|1|1", "Dan|0|0|0|0|1",
                  "Flooder|0|0|0|" + std::to_string(kCaptures) + "|1"}));
  EXPECT_EQ(sqliteRows(db, "SELECT count(*) FROM match_players WHERE seconds_played > 0"), Rows{"5"});
  // A thousand rounds listed, Cid's among them under its own number, the
  // rest counted.
  EXPECT_EQ(sqliteRows(db, "SELECT count(*), min(number), max(number) FROM match_rounds"), Rows{"1000|1|1000"});
  EXPECT_EQ(sqliteRows(db, "SELECT number FROM match_rounds WHERE winner_name = 'Cid'"), Rows{"1"});
  EXPECT_EQ(sqliteRows(db, "SELECT players, rounds FROM match_unlisted"),
            Rows{"0|" + std::to_string(kCaptures + 1 - 1000)});
}

// One connection from the loopback address that joins, takes a fresh name
// once the join is answered (the rest of a read that joins is dropped) and
// leaves; the server closes it once it has read the whole.
void joinRenameAndLeave(int port, const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string join = encodeClientText("*VC*" + kToken + "$");
    [[maybe_unused]] ssize_t sent = ::send(fd, join.data(), join.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    ssize_t got = 0;
    while (answer.find(encodeClientText("*hi*")) == std::string::npos &&
           (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, static_cast<size_t>(got));
    }
    const std::string leave = encodeClientText("*me*" + name + "$*DISCON*$");
    sent = ::send(fd, leave.data(), leave.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  ::close(fd);
}

TEST(HistoryLimitsEndToEnd, FreshNamesCycledFromOneAddressKeepTheMatchsRowsAndThePagesBounded) {
  const int statusPort = freePort();
  RunningServer server(operatorEndsMatches("1"), twoMaps(), ServerOptions{{"--status=" + std::to_string(statusPort)}});
  TestClient ann(server.port);
  TestClient bob(server.port);
  ASSERT_EQ(ann.join(kToken), 1);
  ASSERT_EQ(bob.join(kToken), 2);
  ann.sendTcp("*me*Ann$");
  bob.sendTcp("*me*Bob$");
  killTwice(ann, bob, 2);
  constexpr int kCycles = 2500;
  {
    Readers readers({&ann, &bob});
    for (int cycle = 0; cycle < kCycles; ++cycle) joinRenameAndLeave(server.port, "Fresh" + std::to_string(cycle));
  }
  const ToolRun changed = control(server.directory, {"map", "beta"});
  ASSERT_EQ(changed.exitCode, 0) << changed.output << changed.errors;
  const std::string db = server.directory.file("stats.db");
  ASSERT_EQ(waitFor([&] { return sqliteRows(db, "SELECT id FROM matches"); }, 1).size(), 1u);
  // A thousand rows; the two who played among them, with their figures.
  EXPECT_EQ(sqliteRows(db, "SELECT count(*) FROM match_players"), Rows{"1000"});
  EXPECT_EQ(sqliteRows(db, "SELECT name, kills, deaths, at_end FROM match_players WHERE name NOT LIKE 'Fresh%' "
                           "ORDER BY name"),
            (Rows{"Ann|2|0|1", "Bob|0|2|1"}));
  // Every cycle that reached the game is a row or counted.
  const Rows fresh = sqliteRows(db, "SELECT count(*) FROM match_players WHERE name LIKE 'Fresh%'");
  const Rows unlisted = sqliteRows(db, "SELECT players FROM match_unlisted");
  ASSERT_EQ(fresh.size(), 1u);
  ASSERT_EQ(unlisted.size(), 1u);
  EXPECT_EQ(std::stoll(fresh[0]) + std::stoll(unlisted[0]), kCycles);

  // The page's fetch: a few players of the match and how many more.
  std::string stats;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (stats.find("\"lastMatches\":[{") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    stats = httpGet(statusPort, "/stats.json");
  }
  EXPECT_NE(stats.find("\"otherPlayers\":" + std::to_string(kCycles + 2 - 20)), std::string::npos) << stats;
  EXPECT_LT(stats.size(), 16u * 1024) << stats.size();
  const ToolRun last = control(server.directory, {"matches"});
  EXPECT_EQ(last.exitCode, 0) << last.errors;
  EXPECT_NE(last.output.find(" Ann 2/0 "), std::string::npos) << last.output;
  EXPECT_NE(last.output.find(" and " + std::to_string(kCycles + 2 - 20) + " more"), std::string::npos)
      << last.output;
  EXPECT_LT(last.output.size(), 4096u);
}

ServerOptions fastClock(std::vector<std::string> arguments) {
  ServerOptions options;
  options.underFaketime = true;
  options.arguments = std::move(arguments);
  return options;
}

// The log's lines holding this text.
Rows logLinesWith(const std::string& log, const std::string& text) {
  Rows lines;
  for (const std::string& line : logTexts(log)) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A match of the test's making, as the spool holds it.
MatchRecord madeMatch(const std::string& id, std::vector<MatchPlayer> players) {
  MatchRecord m;
  m.id = id;
  m.server = "made";
  m.map = "alpha";
  m.mapSha3 = std::string(64, 'a');
  m.mode = "deathmatch";
  m.startedAt = "2027-01-03T12:00:00Z";
  m.endedAt = "2027-01-03T12:10:00Z";
  m.endReason = "kills";
  m.players = std::move(players);
  return m;
}

// A tmpfs the test mounts on a folder of its own, unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, const std::string& size) : path_(path) {
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Fills it to its last byte with a file of its own.
  bool fill() {
    const int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(1 << 16, 'f');
    for (size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
    return true;
  }
  void free() { ::unlink((path_ + "/filler").c_str()); }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// One player joins, the operator changes the map: the match ends with the
// player in it.
void playAMatch(const TempDirectory& folder, int port, const std::string& name, const std::string& nextMap) {
  TestClient player(port);
  ASSERT_GE(player.join(kToken), 1);
  player.sendTcp("*me*" + name + "$*who*$");
  ASSERT_TRUE(player.waitForTcp("*smsg*Death match stats: " + name, 10s));
  const ToolRun changed = control(folder, {"map", nextMap});
  ASSERT_EQ(changed.exitCode, 0) << changed.output << changed.errors;
}

TEST(HistoryLimitsEndToEnd, ADiskFullDuringAMatchTearsNoMatchBeforeOrAfterIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting the test's own tmpfs needs root";
  TempDirectory work;
  TempDirectory outside;
  SmallDisk disk(work.path(), "256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  const int port = prepareFolder(work, operatorEndsMatches("1"), twoMaps());
  // A match from before, whose line ends the spool's first page 10 bytes
  // short of its end: the next line needs a page the full disk does not
  // have, and is cut short there.
  MatchRecord before = madeMatch("00000000-0000-4000-8000-00000000d15c", {{"Pat", 0, 1, 0, 0, 60, true}});
  before.server.clear();
  before.server = std::string(4086 - spoolLine(before).size(), 's');
  ASSERT_EQ(spoolLine(before).size(), 4086u);
  work.write("stats.spool", spoolLine(before));
  // The database is away until the restart, so that everything waits in
  // the spool; the log is off the small disk, so that it tells what happens.
  const std::vector<std::string> options = {"--stats=sqlite:" + outside.file("db/stats.db"), "--replays=off",
                                            "config.dat", "maps.list", outside.file("server.log")};
  {
    ServerProcess server(work, fastClock(options));
    ASSERT_TRUE(waitForStart(server));
    const auto log = [&] { return outside.read("server.log"); };
    ASSERT_EQ(waitFor([&] { return logLinesWith(log(), "1 match(es) in stats.spool to write first"); }, 1).size(), 1u);

    ASSERT_TRUE(disk.fill());
    playAMatch(work, port, "Bea", "beta");
    ASSERT_EQ(waitFor([&] { return logLinesWith(log(), "could not write the spool"); }, 1).size(), 1u) << log();
    // Whole lines only. The match is tried again every second meanwhile, and
    // a read may fall between the part of a try that went in and its cut.
    const auto wholeLines = [&] { return work.read("stats.spool") == spoolLine(before) ? Rows{"whole"} : Rows{}; };
    EXPECT_EQ(waitFor(wholeLines, 1, 10s), Rows{"whole"});
    disk.free();
    // The match that waited goes in once there is room, and the next after it.
    EXPECT_EQ(waitFor([&] { return spooled(work); }, 2).size(), 2u);
    playAMatch(work, port, "Cid", "alpha");
    ASSERT_EQ(waitFor([&] { return spooled(work); }, 3).size(), 3u);
    server.signal(SIGKILL);
    server.waitForExit();
  }
  std::filesystem::create_directory(outside.file("db"));
  ServerProcess again(work, ServerOptions{options});
  ASSERT_TRUE(waitForStart(again));
  const std::string db = outside.file("db/stats.db");
  EXPECT_EQ(waitFor([&] { return spoolGone(work); }, 1), Rows{"gone"});
  const auto players = [&] { return sqliteRows(db, "SELECT name FROM match_players ORDER BY name"); };
  EXPECT_EQ(waitFor(players, 3), (Rows{"Bea", "Cid", "Pat"}));
  EXPECT_EQ(sqliteRows(db, "SELECT count(*), count(DISTINCT id) FROM matches"), Rows{"3|3"});
  again.signal(SIGTERM);
  again.waitForExit();
}

TEST(HistoryLimitsEndToEnd, ASpooledMatchTheDatabaseRefusesIsMovedAsideWithOneLineAndTheOthersGoOn) {
  TempDirectory folder;
  const int port = prepareFolder(folder, operatorEndsMatches("1"), twoMaps());
  // A name twice in one match: the database's key refuses it, whatever is
  // tried again.
  const MatchRecord refused =
      madeMatch("00000000-0000-4000-8000-0000000000aa", {{"Ann", 0, 1, 0, 0, 60, true}, {"Ann", 0, 2, 0, 0, 60, true}});
  const MatchRecord fine = madeMatch("00000000-0000-4000-8000-0000000000bb", {{"Bob", 0, 3, 0, 0, 60, true}});
  folder.write("stats.spool", spoolLine(refused) + spoolLine(fine));
  ServerProcess server(folder, fastClock({}));
  ASSERT_TRUE(waitForStart(server));
  const std::string db = folder.file("stats.db");
  const auto matches = [&] { return sqliteRows(db, "SELECT id FROM matches ORDER BY ended_at"); };
  EXPECT_EQ(waitFor(matches, 1), Rows{fine.id});
  EXPECT_EQ(waitFor([&] { return spoolGone(folder); }, 1), Rows{"gone"});
  const std::string aside = "stats.spool.refused-" + refused.id;
  EXPECT_EQ(folder.read(aside), spoolLine(refused));
  // And later matches go on.
  playAMatch(folder, port, "Cid", "beta");
  EXPECT_EQ(waitFor(matches, 2).size(), 2u);
  EXPECT_EQ(sqliteRows(db, "SELECT name FROM match_players ORDER BY name"), (Rows{"Bob", "Cid"}));
  // One line, naming the file; not an outage.
  const auto log = [&] { return folder.read("server.log"); };
  const Rows lines = waitFor([&] { return logLinesWith(log(), " refused match "); }, 1);
  ASSERT_EQ(lines.size(), 1u) << log();
  EXPECT_NE(lines[0].find(refused.id), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("moved aside to stats.spool.refused-" + refused.id), std::string::npos) << lines[0];
  EXPECT_TRUE(logLinesWith(log(), "cannot write to").empty()) << log();
  // A start after it does not try it again.
  server.signal(SIGTERM);
  server.waitForExit();
  ServerProcess again(folder, fastClock({}));
  ASSERT_TRUE(waitForStart(again));
  std::this_thread::sleep_for(500ms);
  again.signal(SIGTERM);
  again.waitForExit();
  EXPECT_EQ(logLinesWith(log(), " refused match ").size(), 1u);
}

TEST(HistoryLimitsEndToEnd, HistoryCommandsOnALargeOrStuckHistoryNeverHoldThePing) {
  TempDirectory folder;
  prepareFolder(folder, operatorEndsMatches("1"), twoMaps());
  std::string error;
  ASSERT_TRUE(makeLargeHistory(folder.file("stats.db"), 20000, 10, 5000, error)) << error;
  ServerProcess server(folder, ServerOptions{});
  ASSERT_TRUE(waitForStart(server));
  const auto ping = [&] { return control(folder, {"--timeout=2", "--ping"}); };

  // "matches" on a history of 200,000 rows, again and again, with pings
  // between.
  std::atomic<bool> done{false};
  std::vector<ToolRun> runs;
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i) runs.push_back(control(folder, {"--timeout=30", "matches"}));
    done = true;
  });
  int pings = 0;
  while (!done || pings < 3) {
    const ToolRun answered = ping();
    EXPECT_EQ(answered.exitCode, 0) << answered.errors;
    ++pings;
  }
  reader.join();
  for (const ToolRun& run : runs) {
    EXPECT_EQ(run.exitCode, 0) << run.output << run.errors;
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 10) << run.output;
    EXPECT_NE(run.output.find(" dust (deathmatch, kills) on big:6789: Player"), std::string::npos) << run.output;
  }

  // A database that does not answer (another writer holds it): each command
  // gets the time limit's answer, one beyond four at once is told the
  // history is busy, and every ping is answered meanwhile.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(folder.file("stats.db").c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::vector<std::future<ToolRun>> stuck;
  for (int i = 0; i < 5; ++i) {
    stuck.push_back(std::async(std::launch::async, [&] { return control(folder, {"--timeout=30", "matches"}); }));
  }
  for (int i = 0; i < 5; ++i) {
    const ToolRun answered = ping();
    EXPECT_EQ(answered.exitCode, 0) << answered.errors;
  }
  int late = 0;
  int busy = 0;
  for (std::future<ToolRun>& run : stuck) {
    const ToolRun result = run.get();
    EXPECT_EQ(result.exitCode, 1);
    late += result.output.find("The match history did not answer within 5 s") != std::string::npos ? 1 : 0;
    busy += result.output.find("The match history is busy") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(late, 4);
  EXPECT_EQ(busy, 1);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  // Once the database answers again, so do the commands.
  const auto answered = [&] {
    const ToolRun run = control(folder, {"--timeout=30", "matches"});
    return run.exitCode == 0 ? Rows{run.output} : Rows{};
  };
  EXPECT_EQ(waitFor(answered, 1).size(), 1u);
  server.signal(SIGTERM);
  server.waitForExit();
}

TEST(HistoryLimitsEndToEnd, AMatchTheOperatorEndsIsInTheDatabaseOnceAfterAKillDuringTheChangeOver) {
  for (const bool databaseUp : {false, true}) {
    SCOPED_TRACE(databaseUp ? "database up" : "database away until the restart");
    TempDirectory folder;
    const int port = prepareFolder(folder, operatorEndsMatches("1"), twoMaps());
    if (databaseUp) std::filesystem::create_directory(folder.file("db"));
    const std::vector<std::string> options = {"--stats=sqlite:db/stats.db", "--server-id=killed"};
    {
      ServerProcess server(folder, ServerOptions{options});
      ASSERT_TRUE(waitForStart(server));
      TestClient ann(port);
      ASSERT_EQ(ann.join(kToken), 1);
      ann.sendTcp("*me*Ann$*who*$");
      ASSERT_TRUE(ann.waitForTcp("*smsg*Death match stats: Ann", 10s));
      // The change-over takes 8 s; the kill comes 0.2 s into it (counted from
      // the players' call to reconnect, its first message).
      std::thread operatorCommand([&] { control(folder, {"map", "beta"}); });
      EXPECT_TRUE(ann.waitForTcp("*RECONNECT*", 30s));
      std::this_thread::sleep_for(200ms);
      server.signal(SIGKILL);
      server.waitForExit();
      operatorCommand.join();
    }
    if (!databaseUp) std::filesystem::create_directory(folder.file("db"));
    ServerProcess again(folder, ServerOptions{options});
    ASSERT_TRUE(waitForStart(again));
    const std::string db = folder.file("db/stats.db");
    EXPECT_EQ(waitFor([&] { return spoolGone(folder); }, 1), Rows{"gone"});
    const auto matches = [&] { return sqliteRows(db, "SELECT server, map, end_reason FROM matches"); };
    EXPECT_EQ(waitFor(matches, 1), Rows{"killed|alpha|operator"});
    EXPECT_EQ(sqliteRows(db, "SELECT name, at_end FROM match_players"), Rows{"Ann|1"});
    again.signal(SIGTERM);
    again.waitForExit();
  }
}

TEST(HistoryLimitsEndToEnd, PostgresRefusesARecordByItsSqlstateAndKeepsWhatARecordLeftOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "the test's PostgreSQL runs as the postgres user, which needs root";
  PostgresCluster postgres;
  ASSERT_TRUE(postgres.ok());
  TempDirectory folder;
  prepareFolder(folder, operatorEndsMatches("1"), twoMaps());
  // Refused for their content: an id that is no UUID (SQLSTATE 22P02) and a
  // name twice in a match (23505).
  const MatchRecord notUuid = madeMatch("not-a-uuid", {{"Ann", 0, 1, 0, 0, 60, true}});
  const MatchRecord twice =
      madeMatch("00000000-0000-4000-8000-0000000000a1", {{"Ann", 0, 1, 0, 0, 60, true}, {"Ann", 0, 2, 0, 0, 60, true}});
  std::vector<MatchPlayer> players;
  for (int i = 0; i < 30; ++i) {
    std::string name = "P";  // appended: GCC 12 warns wrongly about "P" + text
    name += std::to_string(100 + i);
    players.push_back({name, 0, i, 1, 0, 60, true});
  }
  MatchRecord big = madeMatch("00000000-0000-4000-8000-0000000000b2", players);
  big.rounds = {{"2027-01-03T12:01:00Z", "P101", 1, 1}, {"2027-01-03T12:09:00Z", "P102", 2, 40}};
  big.unlisted = {500, 501, 502, 503, 504, 38};
  folder.write("stats.spool", spoolLine(notUuid) + spoolLine(twice) + spoolLine(big));
  ServerProcess server(folder, ServerOptions{{"--stats=" + postgres.connection(), "--server-id=pg"}});
  ASSERT_TRUE(waitForStart(server));
  EXPECT_EQ(waitFor([&] { return postgres.rows("SELECT id FROM matches"); }, 1), Rows{big.id});
  EXPECT_EQ(waitFor([&] { return spoolGone(folder); }, 1), Rows{"gone"});
  EXPECT_EQ(folder.read("stats.spool.refused-not-a-uuid"), spoolLine(notUuid));
  EXPECT_EQ(folder.read("stats.spool.refused-" + twice.id), spoolLine(twice));
  EXPECT_EQ(postgres.rows("SELECT players, kills, rounds FROM match_unlisted"), Rows{"500|501|38"});
  EXPECT_EQ(postgres.rows("SELECT number FROM match_rounds ORDER BY number"), (Rows{"1", "40"}));
  EXPECT_EQ(postgres.rows("SELECT count(*) FROM match_players"), Rows{"30"});
  const ToolRun last = control(folder, {"matches"});
  EXPECT_EQ(last.exitCode, 0) << last.errors;
  EXPECT_NE(last.output.find(": P129 29/1 P128 28/1 "), std::string::npos) << last.output;
  EXPECT_NE(last.output.find(" and 510 more"), std::string::npos) << last.output;
  const auto log = [&] { return folder.read("server.log"); };
  EXPECT_EQ(waitFor([&] { return logLinesWith(log(), " refused match "); }, 2).size(), 2u) << log();
  EXPECT_TRUE(logLinesWith(log(), "cannot write to").empty()) << log();
  server.signal(SIGTERM);
  server.waitForExit();
}

}  // namespace
}  // namespace zindle::testing
