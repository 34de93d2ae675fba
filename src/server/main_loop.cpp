#include "server/main_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "admin/kick_and_ban.h"
#include "base/numbers.h"
#include "game/map_rotation.h"
#include "game/periodic_tasks.h"
#include "protocol/connection_events.h"
#include "protocol/connection_guard.h"
#include "server/loop_schedule.h"
#include "server/port_failure.h"
#include "state/player_table.h"
#include "storage/ban_list.h"
#include "storage/configuration.h"
#include "storage/map_files.h"
#include "storage/settings_file.h"
#include "version/version_check.h"

namespace zindle {

namespace {

constexpr int64_t kPassIntervalMs = 16;
// The most one network step works before the loop looks at the clock again,
// so that the per-pass steps keep their pace under any flood.
constexpr int64_t kNetworkBudgetMs = 4;
constexpr size_t kJournalPressureEntries = 2 * GameJournal::kKept;

// A start-up failure over a missing file waits for the operator's Enter; an
// input that has already ended does not hold the process.
void waitForEnter(ConsoleInput& console) {
  std::string line;
  console.readLine(line);
}

// The line under a socket's "Could not create" line: why, as the system
// said it.
void logFailureReason(Server& server, int error, int64_t port) {
  const std::string reason = portFailureReason(error, port);
  if (!reason.empty()) server.logLine(fromUtf8(reason, InvalidUtf8::questionMark), {.level = LogLevel::error});
}

void recountStep(Server& server) {
  const int64_t now = server.elapsedMs();
  if (server.state.recountTime >= 0 && now - server.state.recountTime > kRecountPeriodMs) {
    countJoinedPlayers(server);
    server.state.recountTime = now;
  }
}

void logReopenStep(Server& server) {
  const int64_t now = server.elapsedMs();
  if (now - server.state.logReopenTime > kLogReopenPeriodMs) {
    server.state.logReopenTime = now;
    server.log.reopen();
  }
}

// Descriptors run short on any thread; the line is said here, between the
// passes' other work, once a minute at most while it lasts.
void descriptorShortageStep(Server& server) {
  if (server.descriptorShortage.reportDue(server.elapsedMs())) {
    server.logLine(U"Out of file descriptors", {.level = LogLevel::error});
  }
}

void versionCheckStep(Server& server) {
  const int64_t now = server.elapsedMs();
  if (now - server.state.versionCheckTime > kVersionCheckPeriodMs) {
    server.state.versionCheckTime = now;
    // The check may hold the pass for seconds: what waits for the beat
    // leaves first.
    server.transport.sendHeldMessages();
    checkVersion(server);
  }
}

void roundControlStep(Server& server) {
  if (server.settings.gameMode == 4 && server.state.joinedCount > 1) flagRoundControl(server);
  if (server.settings.gameMode == 2) standingRoundControl(server);
}

// Handles what waits, in the transport's fair order, until nothing does or
// the budget is spent; what is left waits for the next step.
void networkStep(Server& server) {
  const int64_t start = server.elapsedMs();
  server.transport.forgetIdlePeers(start);
  // A remote "exit" ends the step: nothing more is handled before teardown.
  while (!server.exitRequested && server.elapsedMs() - start < kNetworkBudgetMs) {
    std::optional<TransportEvent> event = server.transport.pollEvent();
    if (!event) return;
    handleEvent(server, *event);
    ++server.counters.eventsHandled;
    // One read makes at most a few hundred entries (a capture is five
    // bytes): past this many held, the readers take what is new at once.
    if (server.journal.heldEntries() > kJournalPressureEntries && server.upper.journalPressure) {
      server.upper.journalPressure();
    }
  }
}

// Waits on the sockets until input arrives, something wakes the loop or
// wakeAtMs comes. Where the transport cannot wait (or its wait ended early
// without input), the clock sleeps what is left.
void waitForInputOrPass(Server& server, int64_t wakeAtMs) {
  const int64_t left = wakeAtMs - server.elapsedMs();
  if (left <= 0 || server.transport.waitForInput(left)) return;
  server.clock.sleepMs(wakeAtMs - server.elapsedMs());
}

// A server with players keeps its beat; an empty one skips the passes that
// would find nothing to do, up to the first that will.
int64_t nextWake(Server& server, int64_t nextPassMs, const EmptyServerExit& emptyExit) {
  if (!serverIsEmpty(server)) return nextPassMs;
  return std::max(nextPassMs, std::min(nextTimedTaskMs(server), emptyExit.dueAtMs()));
}

}  // namespace

bool startUp(Server& server, const std::vector<std::string>& paths, ConsoleInput& console,
             const std::function<bool()>& lastStep) {
  ServerState& state = server.state;
  initializeTables(server);
  const int64_t now = server.elapsedMs();
  state.startTime = now;
  state.logReopenTime = now;
  state.versionCheckTime = now;
  state.mapStartTime = now;
  state.recountTime = 0;

  // Given paths replace all four; one not given is empty.
  if (!paths.empty()) {
    std::string* targets[] = {&state.configPath, &state.mapListPath, &state.logPath, &state.banListPath};
    for (size_t i = 0; i < 4; ++i) *targets[i] = i < paths.size() ? paths[i] : std::string();
  }
  if (state.logPathFromCommandLine) state.logPath = *state.logPathFromCommandLine;
  server.log.open(state.logPath);

  checkVersion(server);
  if (!readConfiguration(server)) {
    waitForEnter(console);
    return false;
  }
  // The options and variables win over the configuration (--port, say, so
  // that a second instance can share one configuration file).
  applyConfigurationOverrides(server);
  if (!readMapList(server)) {
    waitForEnter(console);
    return false;
  }
  readBanList(server);
  loadSettingsFile(server, std::string(kSettingsFileName));
  // The list was checked, but the first map may have changed on disk since;
  // a refused map ends start-up like a missing one.
  if (!loadMap(server, state.mapList[1])) {
    waitForEnter(console);
    return false;
  }

  const int64_t port = server.settings.port;
  ServerSockets sockets = server.transport.createServers(port);
  if (!sockets.tcpCreated) {
    server.logLine(U"Could not create TCP socket. Please make sure nothing's using this port.",
                   {.level = LogLevel::error});
    logFailureReason(server, sockets.tcpError, port);
    return false;
  }
  if (!sockets.udpCreated) {
    server.logLine(U"Could not create UDP socket. Please make sure nothing's using this port.",
                   {.level = LogLevel::error});
    logFailureReason(server, sockets.udpError, port);
    return false;
  }
  if (lastStep && !lastStep()) return false;
  state.lastConnectSlot = 0;
  for (int64_t slot = 0; slot <= server.settings.maxPlayers; ++slot) server.slot(slot).connection = kNoConnection;
  server.logLine(U"Server initialized.");
  return true;
}

void runPass(Server& server) {
  ++server.state.passNumber;
  recountStep(server);
  logReopenStep(server);
  descriptorShortageStep(server);
  versionCheckStep(server);
  endDueBans(server);
  checkRotation(server);
  slotTasks(server);
  respawnObjects(server);
  roundControlStep(server);
  guardConnections(server);
  networkStep(server);
}

namespace {

// A fleet's server may wait Ready for hours before it is used; the match
// its players then get starts its clock at the first use, the allocation or
// the first join, so that it is a whole one before the server ends
// (--matches). The match's record keeps the moment its map was put in play
// as its start.
void startTheMatchAtFirstUse(Server& server, bool allocated, bool& used) {
  if (used || !(allocated || server.state.matchHadPlayer)) return;
  used = true;
  server.state.mapStartTime = server.elapsedMs();
}

// Real time, for the loop's own figures only: the game's clock counts whole
// milliseconds and may be a test's manual one.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

LoopEnd runMainLoop(Server& server, const std::function<bool()>& stopRequested,
                    const std::function<bool()>& logReopenRequested, const std::function<void()>& afterPass,
                    int64_t exitWhenEmptySeconds, const std::function<bool()>& allocated) {
  EmptyServerExit emptyExit(exitWhenEmptySeconds);
  bool used = false;
  int64_t nextPassMs = server.elapsedMs() + kPassIntervalMs;
  SendBeat sendBeat(server.state.sendIntervalMs, nextPassMs);
  int64_t wakeAtMs = nextPassMs;
  while (true) {
    server.nextWakeMs.store(wakeAtMs);
    const auto waitStart = std::chrono::steady_clock::now();
    waitForInputOrPass(server, wakeAtMs);
    const double waited = secondsSince(waitStart);
    std::lock_guard<std::mutex> lock(server.stateLock);
    server.counters.waitDurations.observe(waited);
    if (server.exitRequested) return LoopEnd::exitCommand;
    if (stopRequested()) return LoopEnd::stopRequested;
    if (logReopenRequested && logReopenRequested()) {
      // SIGHUP: a rotated log, and the settings and bans the operator may
      // have changed.
      server.log.reopen();
      loadSettingsFile(server, std::string(kSettingsFileName));
      readBansAgain(server);
    }
    const int64_t now = server.elapsedMs();
    if (now < nextPassMs) {
      // Input between passes is handled as it arrives, and a pass follows
      // on the beat, whatever the input left behind.
      networkStep(server);
      sendBeat.afterWork(server, now);
      wakeAtMs = std::min(nextPassMs, sendBeat.wakeAtMs(server));
      continue;
    }
    const auto passStart = std::chrono::steady_clock::now();
    runPass(server);
    // What the pass and the input since the last beat made leaves now.
    sendBeat.afterWork(server, now);
    server.counters.passDurations.observe(secondsSince(passStart));
    if (afterPass) afterPass();
    if (allMatchesPlayed(server.state)) return LoopEnd::matchesPlayed;
    const bool isAllocated = allocated && allocated();
    if (allocated) startTheMatchAtFirstUse(server, isAllocated, used);
    if (emptyExit.due(server, isAllocated)) {
      server.logLine(U"Nobody for " + formatInteger(exitWhenEmptySeconds) + U" seconds: the server ends");
      return LoopEnd::nobodyLeft;
    }
    // Passes keep a 16 ms beat; after a long pause (a map change, or an
    // empty server's sleep) the beat starts again from now rather than
    // running the missed passes at once.
    nextPassMs += kPassIntervalMs;
    if (nextPassMs <= now) nextPassMs = now + kPassIntervalMs;
    wakeAtMs = std::min(nextWake(server, nextPassMs, emptyExit), sendBeat.wakeAtMs(server));
  }
}

void teardown(Server& server) {
  server.transport.closeAll();
  server.log.close();
  std::fflush(stdout);
}

}  // namespace zindle
