/*
 * Exercises a server's life from start-up through periodic passes and the main loop to teardown,
 * using scripted input, a fake transport and clocks that the tests move themselves. The start-up
 * tests write small configuration, map and ban files into a temporary working directory, spoil
 * some of them, and compare console, log and state with what is expected. The interval tests set
 * the clock to the last millisecond before a job is due and then to the first one at which it
 * runs. The loop tests queue connections in advance and probe the state lock from a second thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "http_test_server.h"
#include "server/main_loop.h"
#include "state/player_table.h"
#include "storage/ban_list.h"
#include "storage/text_file.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

// Position decides what a line means: the order is that in which kStartUpLines reports the
// settings. The thirteenth line, "secret", has no counterpart there, because start-up must not
// print it. The "1", "20", "5" after it are reported as "1,20000,5000", so the last two are
// multiplied by 1000 on reading.
std::vector<std::string> configLines(const std::string& maxPlayers = "16", const std::string& echo = "1") {
  return {"Unit Server", "Welcome", "1", echo, "7001", maxPlayers, "10", "30", "0", "0", "1", "1", "secret", "1",
          "20", "5", "0"};
}

// config.dat, maps.list naming alpha, alpha.dat and bans.dat.
void writeFiles(const InTemporaryDirectory& dir) {
  dir.write("config.dat", crlfLines(configLines()));
  dir.write("maps.list", "alpha\r\n");
  // After the name come x = 3, y = 2 and 2 objects, as start-up prints them. The loop then adds 3
  // * 2 * 2 = 12 values, so a change to these numbers calls for a new loop bound.
  std::vector<std::string> map = {"Alpha", "3", "2", "2"};
  for (int cell = 0; cell < 12; ++cell) map.push_back("1");
  dir.write("alpha.dat", crlfLines(map));
  dir.write("bans.dat", "1.2.3.4\r\n");
}

// The lines from the configuration on, as start-up writes them.
const std::vector<std::string> kStartUpLines = {
    "Reading config.dat...",
    "Server name is Unit Server",
    "Server MOTD is set to Welcome",
    "Game mode is 1",
    "Echo is set to 1",
    "Port is 7001",
    "MaxPlayers is 16",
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
    "Read alpha",
    "1 maps found",
    "Reading banned IP's",
    "Reading map alpha",
    "1",
    "Map is Alpha",
    "x: 3, y: 2",
    "Num Obj: 2",
    "Done",
    "Server initialized.",
};

// Gives the tail of the console output beginning at the first line equal to the one asked for. If
// no line matches, the result is empty, so a comparison with it fails rather than reading past the
// end.
std::vector<std::string> from(const std::vector<std::string>& lines, const std::string& first) {
  auto start = std::find(lines.begin(), lines.end(), first);
  return {start, lines.end()};
}

TEST(StartUp, RunsEveryStepInOrderWithTheDefaultPaths) {
  InTemporaryDirectory dir;
  writeFiles(dir);
  // An existing log shows that start-up appends: its nine bytes, "earlier" plus CR LF, must still
  // open the file afterwards.
  dir.write("server.log", "earlier\r\n");
  TestServer t;
  ScriptedInput input;
  t.clock.set(500);
  // Stale values from before start-up. The checks below expect lastConnectSlot back at 0 and the
  // object's state at -1, which shows that the tables are initialized anew.
  t.server.state.lastConnectSlot = 5;
  t.server.mapObjects[3].state = 1;
  ASSERT_TRUE(startUp(t.server, {}, input));
  // Teardown flushes and closes the log, so it has to come before server.log is read back.
  teardown(t.server);

  const std::vector<std::string> console = t.consoleTexts();
  ASSERT_FALSE(console.empty());
  // The version check comes first, under the built-in switches; without a
  // host it only says it is off.
  EXPECT_EQ(console.front(), "Version check off");
  EXPECT_EQ(from(console, "Reading config.dat..."), kStartUpLines);
  const std::string log = dir.read("server.log");
  EXPECT_EQ(log.substr(0, 9), "earlier\r\n");
  // The log also holds the lines printed before the configuration was read, such as the version
  // check, not just those from kStartUpLines on.
  EXPECT_EQ(logTexts(log), console);
  // The configuration contains this word, so finding it in a console line, and through the
  // comparison above in the log, would mean that start-up had leaked it.
  for (const std::string& line : console) EXPECT_EQ(line.find("secret"), std::string::npos);

  const ServerState& state = t.server.state;
  EXPECT_EQ(state.startTime, 500);
  EXPECT_EQ(state.logReopenTime, 500);
  EXPECT_EQ(state.versionCheckTime, 500);
  EXPECT_EQ(state.mapStartTime, 500);
  // Unlike the four times above, this one isn't set to the current time: it stays 0, so the first
  // recount is due once the clock passes 10000, whenever the server started.
  EXPECT_EQ(state.recountTime, 0);
  EXPECT_EQ(state.lastConnectSlot, 0);
  EXPECT_EQ(state.currentMap, U"alpha");
  EXPECT_EQ(t.server.mapObjects[3].state, -1);
  EXPECT_TRUE(isBanned(t.server, U"1.2.3.4"));
  EXPECT_EQ(t.transport.createdPort, 7001);
  EXPECT_TRUE(t.transport.closedAll);
  // Counts the input lines consumed. A successful start-up must not wait for the operator.
  EXPECT_EQ(input.next, 0u);
  // Slots up to the configured 16 are free; only the built-in first 8 start
  // as never spawned.
  for (int64_t slot = 0; slot <= 16; ++slot) EXPECT_EQ(t.server.slot(slot).connection, -1) << slot;
  EXPECT_EQ(t.server.slot(7).lifeState, -1);
  EXPECT_EQ(t.server.slot(12).lifeState, 0);
}

TEST(StartUp, GivenPathsReplaceAllFourDefaults) {
  InTemporaryDirectory dir;
  writeFiles(dir);
  dir.write("a.cfg", crlfLines(configLines()));
  dir.write("b.list", "alpha\r\n");
  dir.write("d.bans", "5.6.7.8\r\n");
  {
    TestServer t;
    ScriptedInput input;
    // The paths are given in the order configuration, map list, log, bans.
    ASSERT_TRUE(startUp(t.server, {"a.cfg", "b.list", "c.log", "d.bans"}, input));
    teardown(t.server);
    // Only the number of lines is compared, since the first one names a.cfg and so differs from
    // kStartUpLines.
    EXPECT_EQ(from(t.consoleTexts(), "Reading a.cfg...").size(), kStartUpLines.size());
    EXPECT_EQ(logTexts(dir.read("c.log")), t.consoleTexts());
    // Holds for the later blocks too, as they share the directory: a server.log made by one of
    // them would be noticed there.
    EXPECT_FALSE(dir.exists("server.log"));
    EXPECT_TRUE(isBanned(t.server, U"5.6.7.8"));
    EXPECT_FALSE(isBanned(t.server, U"1.2.3.4"));
  }
  {
    // Two paths: the log path is empty, so nothing is logged to a file; bans
    // come from bans.dat.
    TestServer t;
    ScriptedInput input;
    ASSERT_TRUE(startUp(t.server, {"a.cfg", "b.list"}, input));
    teardown(t.server);
    EXPECT_TRUE(t.consoleHas("Server initialized."));
    EXPECT_FALSE(dir.exists("server.log"));
    EXPECT_TRUE(isBanned(t.server, U"1.2.3.4"));
  }
  {
    // One path: the map list path is empty and start-up ends there.
    TestServer t;
    ScriptedInput input;
    // One press of Enter for the prompt that the failed start-up ends with; it must be consumed,
    // so next becomes 1.
    input.lines = {""};
    EXPECT_FALSE(startUp(t.server, {"a.cfg"}, input));
    EXPECT_TRUE(t.consoleHas("Reading a.cfg..."));
    EXPECT_EQ(t.consoleTexts().back(), "Map file couldn't be read! Press enter to quit");
    EXPECT_EQ(input.next, 1u);
    EXPECT_FALSE(dir.exists("server.log"));
  }
}

// Bans are read at start-up from, and saved to, one file: the fourth path,
// else bans.dat. A ban made before a restart holds after it.
TEST(StartUp, BansAreReadFromAndSavedToOneFileWhateverPathsAreGiven) {
  // The paths to pass, the ban file that should result, and whether start-up succeeds with them.
  struct Case {
    std::vector<std::string> paths;
    std::string banFile;
    bool starts;
  } cases[] = {
      {{}, "bans.dat", true},
      {{"a.cfg"}, "bans.dat", false},  // no map list: start-up ends before the bans
      {{"a.cfg", "b.list"}, "bans.dat", true},
      {{"a.cfg", "b.list", "c.log"}, "bans.dat", true},
      {{"a.cfg", "b.list", "c.log", "d.bans"}, "d.bans", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths.size());
    InTemporaryDirectory dir;
    writeFiles(dir);
    dir.write("a.cfg", crlfLines(configLines()));
    dir.write("b.list", "alpha\r\n");
    dir.write("d.bans", "5.6.7.8\r\n");
    TestServer t;
    ScriptedInput input;
    input.lines = {""};
    EXPECT_EQ(startUp(t.server, c.paths, input), c.starts);
    // Checked before the early continue, so the ban path must be settled even when start-up ends
    // at the map list.
    EXPECT_EQ(banFilePath(t.server), c.banFile);
    if (!c.starts) continue;
    // The two ban files hold different addresses, so the one that is banned tells which file was
    // read.
    EXPECT_TRUE(isBanned(t.server, c.banFile == "bans.dat" ? U"1.2.3.4" : U"5.6.7.8"));
    EXPECT_EQ(appendBan(t.server, U"10.0.0.9"), "");
    teardown(t.server);

    // A new server shares nothing with the first but the directory, so the ban can only reach it
    // through the file.
    TestServer restarted;
    ScriptedInput again;
    ASSERT_TRUE(startUp(restarted.server, c.paths, again));
    teardown(restarted.server);
    EXPECT_TRUE(isBanned(restarted.server, U"10.0.0.9"));
  }
}

TEST(StartUp, AMissingOrUnusableFileEndsStartUpAfterOneConsoleLine) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas below capture nothing. Each spoils one
    // file after writeFiles has made a complete set, so the failure has a single cause.
    void (*spoil)(const InTemporaryDirectory&);
    const char* lastLine;
  } cases[] = {
      {"no config", [](const InTemporaryDirectory& d) { std::remove("config.dat"); (void)d; },
       "Failed to read config.dat! Please run the configurator first! Press enter To quit"},
      {"no map list", [](const InTemporaryDirectory&) { std::remove("maps.list"); },
       "Map file couldn't be read! Press enter to quit"},
      {"missing map", [](const InTemporaryDirectory& d) { d.write("maps.list", "alpha\r\nbeta\r\n"); },
       "Error! Map beta not found!"},
      {"unusable map", [](const InTemporaryDirectory& d) { d.write("alpha.dat", "Alpha\r\n3\r\n-2\r\n0\r\n"); },
       "Error! Map alpha has an unusable size!"},
      {"map too large",
       [](const InTemporaryDirectory&) {
         // One byte over the limit is the smallest size that must be refused.
         std::filesystem::resize_file("alpha.dat", static_cast<uintmax_t>(kMaxMapFileBytes) + 1);  // sparse
       },
       "Error! Map alpha is too large!"},
      {"empty map list", [](const InTemporaryDirectory& d) { d.write("maps.list", ""); }, "No maps to play"},
  };
  for (const Case& c : cases) {
    // With an operator who presses Enter, and with a console already at its end.
    for (bool inputEnded : {false, true}) {
      InTemporaryDirectory dir;
      writeFiles(dir);
      c.spoil(dir);
      TestServer t;
      ScriptedInput input;
      // Two lines are offered so that next == 1 proves that exactly one was consumed, even for
      // messages that don't mention Enter. With no lines, start-up must still return rather than
      // wait, and next stays 0.
      if (!inputEnded) input.lines = {"", "next"};
      EXPECT_FALSE(startUp(t.server, {}, input)) << c.name;
      EXPECT_EQ(t.consoleTexts().back(), c.lastLine) << c.name;
      EXPECT_EQ(input.next, inputEnded ? 0u : 1u) << c.name;
      EXPECT_EQ(t.transport.createdPort, 0) << c.name;  // no socket was made
      EXPECT_FALSE(t.consoleHas("Server initialized.")) << c.name;
    }
  }
}

TEST(StartUp, ASocketThatCannotBeCreatedEndsStartUpWithoutWaiting) {
  const std::string tcpLine = "Could not create TCP socket. Please make sure nothing's using this port.";
  const std::string udpLine = "Could not create UDP socket. Please make sure nothing's using this port.";
  // Whether each socket can be created, the error of each that can't, and the two console lines
  // expected. In the second case both fail with different errors, so the reason shows that the TCP
  // failure is the one reported.
  struct Case {
    bool udp, tcp;
    int udpError, tcpError;
    std::string line, reason;
  } cases[] = {
      {true, false, 0, EADDRINUSE, tcpLine, "Address already in use"},
      {false, false, EADDRINUSE, ENOBUFS, tcpLine, std::strerror(ENOBUFS)},
      {false, true, EADDRINUSE, 0, udpLine, "Address already in use"},
  };
  for (const Case& c : cases) {
    InTemporaryDirectory dir;
    writeFiles(dir);
    TestServer t;
    t.transport.sockets = {c.udp, c.tcp, c.udpError, c.tcpError};
    ScriptedInput input;
    // Enter is offered here, yet next must stay 0: unlike the file errors, this failure ends
    // without reading input.
    input.lines = {""};
    EXPECT_FALSE(startUp(t.server, {}, input));
    std::vector<std::string> console = t.consoleTexts();
    ASSERT_GE(console.size(), 2u);
    EXPECT_EQ(console.back(), c.reason);
    EXPECT_EQ(*(console.end() - 2), c.line);
    // The counts of both messages are added, so a second report when both sockets fail would make
    // the sum 2.
    EXPECT_EQ(std::count(console.begin(), console.end(), tcpLine) + std::count(console.begin(), console.end(), udpLine),
              1);
    EXPECT_EQ(input.next, 0u);
    EXPECT_FALSE(t.consoleHas("Server initialized."));
  }
}

// A second instance shares the configuration file and takes its own port.
TEST(StartUp, ThePortFromTheCommandLineReplacesTheConfigurations) {
  // A configured port of 0 is tried as well, to show that the command line wins whatever the file
  // says.
  for (const std::string& configured : {std::string("7001"), std::string("0")}) {
    InTemporaryDirectory dir;
    writeFiles(dir);
    std::vector<std::string> config = configLines();
    // Index 4 is the port line of configLines.
    config[4] = configured;
    dir.write("config.dat", crlfLines(config));
    TestServer t;
    t.server.state.portFromCommandLine = 7002;
    ScriptedInput input;
    ASSERT_TRUE(startUp(t.server, {}, input)) << configured;
    teardown(t.server);
    EXPECT_EQ(t.transport.createdPort, 7002);
    EXPECT_EQ(t.server.settings.port, 7002);
    // The configured port is still printed first. Counting from that line, nine more settings
    // follow, so "Done!" is at index 10 and the replacement notice at 11.
    const std::vector<std::string> lines = from(t.consoleTexts(), "Port is " + configured);
    ASSERT_GE(lines.size(), 12u) << configured;
    // Said with the settings, right after the configuration is read.
    EXPECT_EQ(lines[10], "Done!");
    EXPECT_EQ(lines[11], "Port set to 7002 by --port");
  }
}

TEST(RunPass, RecountsJoinedPlayersEveryTenSeconds) {
  TestServer t;
  Server& s = t.server;
  s.slot(1).joined = 1;
  s.slot(2).joined = 1;
  // The interval has to be exceeded, not just reached. From recountTime 0, 10000 is too early and
  // 10001 is due; the recount stores 10001, so 20001 is again exactly 10000 later and does
  // nothing, while 20002 counts slot 3.
  t.clock.set(10000);
  runPass(s);
  EXPECT_EQ(s.state.joinedCount, 0);
  t.clock.set(10001);
  runPass(s);
  EXPECT_EQ(s.state.joinedCount, 2);
  EXPECT_EQ(s.state.recountTime, 10001);
  s.slot(3).joined = 1;
  t.clock.set(20001);
  runPass(s);
  EXPECT_EQ(s.state.joinedCount, 2);
  t.clock.set(20002);
  runPass(s);
  EXPECT_EQ(s.state.joinedCount, 3);
}

TEST(RunPass, ARecountSwitchedOffStaysOff) {
  TestServer t;
  Server& s = t.server;
  s.slot(1).joined = 1;
  // A negative time means off. Without that special case, 10001 - (-1) would exceed the interval
  // and the recount would run.
  s.state.recountTime = -1;
  for (int64_t now : {10001, 50000, 100000}) {
    t.clock.set(now);
    runPass(s);
  }
  EXPECT_EQ(s.state.joinedCount, 0);
  EXPECT_EQ(s.state.recountTime, -1);
}

TEST(RunPass, ReopensTheLogEveryFiveSeconds) {
  InTemporaryDirectory dir;
  TestServer t;
  Server& s = t.server;
  s.log.open("server.log");
  s.logLine(U"written before");
  // The open log follows the renamed file, so server.log is gone until the log is reopened by
  // name. That happens at 5001, when more than 5000 ms have passed since 0.
  ASSERT_EQ(std::rename("server.log", "moved.log"), 0);
  t.clock.set(5000);
  runPass(s);
  EXPECT_FALSE(dir.exists("server.log"));
  t.clock.set(5001);
  runPass(s);
  EXPECT_TRUE(dir.exists("server.log"));
  EXPECT_EQ(s.state.logReopenTime, 5001);
  EXPECT_EQ(logTexts(dir.read("moved.log")), std::vector<std::string>{"written before"});
  s.log.close();
}

TEST(RunPass, ChecksTheVersionEveryHour) {
  TestServer t;
  Server& s = t.server;
  // Setting a host switches the check on, and a port where nobody listens keeps it from reaching a
  // real service. Only the attempt and its time matter here.
  s.state.versionServerHost = "127.0.0.1:" + std::to_string(closedPort());
  t.clock.set(3600000);
  runPass(s);
  EXPECT_FALSE(t.consoleHas("Checking version"));
  t.clock.set(3600001);
  runPass(s);
  EXPECT_TRUE(t.consoleHas("Checking version"));
  EXPECT_EQ(s.state.versionCheckTime, 3600001);
}

// Tries the lock from a thread of its own, because calling try_lock on a std::mutex the caller
// already holds is undefined. The join makes the result ready before it is returned, and a lock
// obtained here is released at once.
bool lockIsFree(std::mutex& lock) {
  bool free = false;
  std::thread([&] {
    if (lock.try_lock()) {
      free = true;
      lock.unlock();
    }
  }).join();
  return free;
}

// A manual clock that also records whether the state lock was held while
// the loop slept.
class ProbeClock final : public Clock {
 public:
  int64_t elapsedMs() override { return now_; }
  void sleepMs(int64_t milliseconds) override {
    now_ += milliseconds;
    // The flag is only ever set, so one sleep with the lock held is enough to fail the test,
    // however many follow.
    if (lock != nullptr && !lockIsFree(*lock)) lockHeldWhileSleeping = true;
  }
  // Null until LoopRig points it at the server's lock; until then sleeping only moves the time.
  std::mutex* lock = nullptr;
  bool lockHeldWhileSleeping = false;

 private:
  int64_t now_ = 0;
};

// A server with five connections waiting, ready for runMainLoop. The server is declared last
// because its Platform is built from the members above, which must be constructed first and
// outlive it.
struct LoopRig {
  LoopRig() {
    clock.lock = &server.stateLock;
    initializeTables(server);
    // Frees slots 0 to 8 so that the queued connections can be seated. They fill from slot 1: id
    // 11 gets 1 and id 15 gets 5.
    for (int64_t slot = 0; slot <= 8; ++slot) server.slot(slot).connection = kNoConnection;
    for (ConnectionId id : {11, 12, 13, 14, 15}) transport.queueConnect(id);
  }
  ProbeClock clock;
  ScriptedRandom random;
  FakeTransport transport;
  CapturedConsole console;
  FixedLocalTime localTime;
  Server server{Platform{clock, random, transport, console, localTime}};
};

TEST(RunMainLoop, HandlesInputAsItArrivesAndRunsAPassEvery16MsWithoutHoldingTheLockWhileWaiting) {
  LoopRig rig;
  std::vector<int64_t> checkedAt;
  bool lockHeldAtEveryCheck = true;
  // The stop check returns false at 0, 16 and 32 ms and true on its fourth call, at 48. It probes
  // the lock each time, as the loop must hold it while asking.
  const LoopEnd end = runMainLoop(rig.server, [&] {
    lockHeldAtEveryCheck = lockHeldAtEveryCheck && !lockIsFree(rig.server.stateLock);
    checkedAt.push_back(rig.clock.elapsedMs());
    return checkedAt.size() > 3;
  });
  EXPECT_EQ(end, LoopEnd::stopRequested);
  // The five waiting connections are all handled at once, before the first
  // pass; then the loop waits for the next pass each time.
  EXPECT_EQ(checkedAt, (std::vector<int64_t>{0, 16, 32, 48}));
  EXPECT_TRUE(lockHeldAtEveryCheck);
  EXPECT_FALSE(rig.clock.lockHeldWhileSleeping);
  EXPECT_EQ(slotOfConnection(rig.server, 15), 5);
  EXPECT_EQ(rig.transport.queuedEventCount(), 0u);
  EXPECT_TRUE(lockIsFree(rig.server.stateLock));
}

TEST(RunMainLoop, EndsAtTheFirstCheckAfterExitWasRequested) {
  LoopRig rig;
  rig.server.exitRequested = true;
  EXPECT_EQ(runMainLoop(rig.server, [] { return false; }), LoopEnd::exitCommand);
  // Slot 0 is the answer for a connection that has no slot, so none of the five was handled.
  EXPECT_EQ(slotOfConnection(rig.server, 11), 0);
  EXPECT_EQ(rig.transport.queuedEventCount(), 5u);
}

TEST(RunPass, HandlesEveryWaitingEventInOnePass) {
  TestServer t;
  for (int64_t slot = 0; slot <= 8; ++slot) t.server.slot(slot).connection = kNoConnection;
  for (ConnectionId id = 11; id <= 18; ++id) t.transport.queueConnect(id);
  runPass(t.server);
  EXPECT_EQ(slotOfConnection(t.server, 18), 8);
  EXPECT_EQ(t.transport.queuedEventCount(), 0u);
}

TEST(RunPass, StopsHandlingEventsOnceExitWasRequested) {
  TestServer t;
  for (int64_t slot = 0; slot <= 8; ++slot) t.server.slot(slot).connection = kNoConnection;
  t.transport.queueConnect(11);
  t.transport.queueConnect(12);
  t.server.exitRequested = true;
  runPass(t.server);
  EXPECT_EQ(t.transport.queuedEventCount(), 2u);
}

// A clock that moves a millisecond each time it is read: every event costs
// time, so the network step's budget runs out.
class BusyClock final : public Clock {
 public:
  // Returns the time before advancing it, so the first reading is 0 and two readings are at least
  // 1 ms apart.
  int64_t elapsedMs() override { return now_++; }
  void sleepMs(int64_t milliseconds) override { now_ += milliseconds; }

 private:
  int64_t now_ = 0;
};

TEST(RunPass, LeavesWhatExceedsTheBudgetForTheNextStepInTheSameOrder) {
  BusyClock clock;
  ScriptedRandom random;
  FakeTransport transport;
  CapturedConsole console;
  FixedLocalTime localTime;
  Server server{Platform{clock, random, transport, console, localTime}};
  initializeTables(server);
  server.settings.maxPlayers = 100;
  // There are a hundred connections and slots 1 to 100 for them, so any connection left unseated
  // is due to the budget, not to a full server.
  for (int64_t slot = 0; slot <= 100; ++slot) server.slot(slot).connection = kNoConnection;
  for (ConnectionId id = 1; id <= 100; ++id) transport.queueConnect(id);
  runPass(server);
  const size_t left = transport.queuedEventCount();
  // The bounds leave the size of the budget open: the first pass must handle some events but not
  // all of them.
  EXPECT_GT(left, 0u);
  EXPECT_LT(left, 100u);
  while (transport.queuedEventCount() > 0) runPass(server);
  // Each id equals its expected slot only if the events were handled in queue order across passes.
  // The loop above relies on every pass handling at least one event; otherwise it wouldn't end.
  for (ConnectionId id = 1; id <= 100; ++id) EXPECT_EQ(slotOfConnection(server, id), id);
}

TEST(Teardown, ClosesTheSocketsAndFlushesTheLog) {
  InTemporaryDirectory dir;
  TestServer t;
  t.server.log.open("server.log");
  t.server.logLine(U"last words");
  // The line is read back only after this call, so it must have reached the file by the time
  // teardown returns.
  teardown(t.server);
  EXPECT_TRUE(t.transport.closedAll);
  EXPECT_FALSE(t.server.log.isOpen());
  EXPECT_EQ(logTexts(dir.read("server.log")), std::vector<std::string>{"last words"});
}

}  // namespace
}  // namespace zindle::testing
