#include "server/run_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <unistd.h>

#include "admin/admin_commands.h"
#include "admin/console_reader.h"
#include "admin/remote_console.h"
#include "bansync/ban_sync_service.h"
#include "bansync/postgres_ban_store.h"
#include "chatcommands/chat_commands.h"
#include "chatcommands/votes.h"
#include "base/numbers.h"
#include "fleet/curl_sidecar_http.h"
#include "fleet/fleet_service.h"
#include "game/map_rotation.h"
#include "game/tag_table.h"
#include "history/history_service.h"
#include "net/coalescing_transport.h"
#include "net/control_socket.h"
#include "net/send.h"
#include "protocol/connection_events.h"
#include "replay/replay_service.h"
#include "server/history_commands.h"
#include "server/main_loop.h"
#include "server/replay_routes.h"
#include "server/status_service.h"
#include "storage/password_file.h"
#include "storage/seed_directory.h"

namespace zindle {

namespace {

// Stopping must be over within 5 s of the signal, whatever the sidecar does;
// the fleet client gets half of it (see FleetService::stop).
constexpr int64_t kFleetStopBudgetMs = 2500;
// The match in play at the stop reaches the spool in far less.
constexpr int64_t kHistoryStopBudgetMs = 1000;
// The replay's last blocks have had the goodbye's and the fleet's time
// already; this is what is left of the 5 s.
constexpr int64_t kReplayStopBudgetMs = 300;
// A ban made just before the stop has had the goodbye's and the fleet's
// time to reach the fleet's database already (it is in the ban file).
constexpr int64_t kBanSyncStopBudgetMs = 200;

// One line from the control socket, run like a console line: under
// stateLock, so between two passes, with its answers handed back.
ControlSocket::Reply runControlLine(Server& server, const std::string& line) {
  std::lock_guard<std::mutex> lock(server.stateLock);
  // Nothing runs once the server is on its way out; saying so keeps a
  // health check from reading a stopping server as a healthy one.
  if (server.exitRequested) return {{"The server is stopping"}, true};
  const CommandResult result = runControlCommand(server, fromUtf8(line));
  ControlSocket::Reply reply;
  reply.failed = result.failed;
  for (const Text& answer : result.answers) reply.answers.push_back(toUtf8(withoutControlCharacters(answer)));
  // The loop of an empty server may be asleep: it looks at once at what the
  // command changed.
  server.transport.wakeUp();
  return reply;
}

// Opens the control socket; false, with the reason logged, when start-up
// must end.
bool openControlSocket(Server& server, ControlSocket& control, const std::string& path) {
  if (control.open(path) == ControlSocket::OpenResult::opened) return true;
  server.logLine(U"Could not create control socket " + fromUtf8(path, InvalidUtf8::questionMark) + U": " +
                     fromUtf8(control.error(), InvalidUtf8::questionMark),
                 {.level = LogLevel::error});
  return false;
}

// Players hear that the server goes rather than finding their connection
// dead; what they are sent gets a moment to leave, never long enough to
// hold a stop that a fleet manager times (the shortest gives 5 s).
void sayGoodbye(Server& server) {
  constexpr int64_t kGoodbyeFlushMs = 1000;
  broadcastTcp(server, U"*smsg*Server shutting down");
  server.transport.flushSends(kGoodbyeFlushMs);
}

// Fills an empty working folder before anything is read from it. The log is
// not open yet, so a failure goes to standard error; it ends start-up, as
// the server would otherwise start without its files. What was copied is
// said on the console only, in the log's format.
bool seedWorkingFolder(const std::string& from, Server& server) {
  const SeedOutcome outcome = seedDirectory(".", from);
  if (!outcome.error.empty()) {
    std::fprintf(stderr, "zindle-server: could not seed the working folder from %s: %s\n", from.c_str(),
                 outcome.error.c_str());
    return false;
  }
  if (outcome.copied.empty()) return true;
  std::string names;
  for (const std::string& name : outcome.copied) names += (names.empty() ? "" : ", ") + name;
  server.printConsole(fromUtf8("The working folder was empty: copied " + names + " from " + from,
                               InvalidUtf8::questionMark));
  return true;
}

// Starts the fleet client, once the game's sockets listen so that Ready
// never comes before the server can take players, and before the console
// thread runs commands that log. Never destroyed: its thread may outlive a
// stop that the sidecar holds up.
FleetService* startFleet(Server& server, int64_t port) {
  // The allocation wakes a sleeping loop, so that an allocated server with
  // nobody on it starts counting towards its end at once.
  auto fleet = std::make_unique<FleetService>(std::make_unique<CurlSidecarHttp>(port), server.clock, server.nextWakeMs,
                                              [&server] { server.transport.wakeUp(); });
  server.logLine(U"Agones lifecycle on, sidecar at localhost:" + fromUtf8(std::to_string(port)));
  // The loop has not waited yet, and it is about to run.
  server.nextWakeMs.store(server.elapsedMs());
  fleet->publish(server);
  FleetService* started = fleet.release();
  server.upper.changeOverBegins = [started, &server](const Text& nextMap) {
    started->publishChangeOver(server, nextMap);
  };
  started->startThread();
  return started;
}

// Every server of a fleet has the same configuration, so the configured name
// and port would name them all alike in a history they share: under Agones
// the GameServer's name tells them apart. The sidecar says it within
// milliseconds when it is up (the manifests pass it anyway, through the
// downward API); when it is not, the host name, which in a pod is the pod's,
// and Agones names a GameServer's pod after it.
std::string fleetServerId(Server& server, FleetService& fleet) {
  constexpr int64_t kNameWaitMs = 1000;
  const std::string name = fleet.gameServerName(kNameWaitMs);
  if (!name.empty()) {
    server.logLine(U"Server id " + clippedForLog(withoutControlCharacters(fromUtf8(name, InvalidUtf8::questionMark))) +
                   U", the Agones GameServer's name");
    return name;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return std::string();
  server.logLine(U"Server id " + clippedForLog(withoutControlCharacters(fromUtf8(host, InvalidUtf8::questionMark))) +
                 U", the host name: the Agones sidecar did not say the GameServer's name");
  return host;
}

// Said once everything listens: where players, the operator and the
// monitoring reach this server.
void logWhereItListens(Server& server, const CommandLine& commandLine) {
  server.logLine(U"Listening on 0.0.0.0:" + formatInteger(server.settings.port) + U" (TCP and UDP)");
  if (!commandLine.controlPath.empty()) {
    // Absolute, since the log may be read far from the working folder.
    std::error_code failed;
    const std::filesystem::path path = std::filesystem::absolute(commandLine.controlPath, failed);
    const std::string shown = failed ? commandLine.controlPath : path.lexically_normal().string();
    server.logLine(U"Control socket: " + fromUtf8(shown, InvalidUtf8::questionMark));
  }
  if (commandLine.statusPort != 0) {
    server.logLine(U"Status server on http://" + fromUtf8(commandLine.statusAddress, InvalidUtf8::questionMark) +
                   U":" + formatInteger(commandLine.statusPort) + U"/");
  }
}

// What the last log line says ended the server.
Text stopReason(LoopEnd end, const ProcessSignals& signals, const CommandLine& commandLine) {
  if (end == LoopEnd::exitCommand) return U"exit command";
  if (end == LoopEnd::nobodyLeft) {
    return U"nobody for " + formatInteger(commandLine.exitWhenEmptySeconds) + U" seconds";
  }
  if (end == LoopEnd::matchesPlayed) {
    return formatInteger(commandLine.matches) + (commandLine.matches == 1 ? U" match played" : U" matches played");
  }
  const int number = signals.stopSignal ? signals.stopSignal() : 0;
  if (number == SIGTERM) return U"SIGTERM";
  if (number == SIGINT) return U"SIGINT";
  return number == 0 ? Text(U"stop signal") : U"signal " + formatInteger(number);
}

// The server's name in the match history and in the bans it shares: the
// operator's, else the configured server name and the port.
std::string serverIdOf(Server& server, const std::string& serverId) {
  return !serverId.empty() ? serverId : toUtf8(server.settings.serverName) + ":" + std::to_string(server.settings.port);
}

// The history's writer, or null when it is off.
HistoryService* startHistory(Server& server, std::unique_ptr<HistoryService> history, const std::string& serverId) {
  if (!history) return nullptr;
  // Start-up ends with "Server initialized."; the target is named by the
  // lines of an outage.
  history->start(serverIdOf(server, serverId), server);
  return history.release();
}

// The fleet's shared bans, with a PostgreSQL history only: that database is
// the one every server of a fleet reaches. Never destroyed, like the
// history: its thread may outlive a stop the database holds up.
BanSyncService* startBanSync(Server& server, const StatsTarget& target, const std::string& serverId) {
  if (target.kind != StatsTarget::Kind::postgresql) return nullptr;
  auto service = std::make_unique<BanSyncService>(std::make_unique<PostgresBanStore>(target.location),
                                                  serverIdOf(server, serverId), server.clock);
  service->start(server);
  return service.release();
}

// The remote console password from its own file, once the configuration
// is read: it wins over line 13. False, with the reason logged, when the
// file cannot be read: start-up then ends, rather than run with a password
// the operator did not mean. The password itself is never said.
bool readPassword(Server& server, const std::string& path) {
  if (path.empty()) return true;
  std::string error;
  const std::optional<Text> password = readPasswordFile(path, error);
  if (!password) {
    server.logLine(U"Could not read the password file " + fromUtf8(path, InvalidUtf8::questionMark) + U": " +
                   fromUtf8(error));
    return false;
  }
  server.settings.password = *password;
  return true;
}

// One line when the remote console refuses every command.
void sayWhyTheRemoteConsoleIsOff(Server& server) {
  const Text refusal = remoteConsoleRefusal(server.settings.password);
  if (refusal.empty()) return;
  server.logLine(U"Remote console off: " + refusal + U"; every \"scon\" is answered \"Bad password!\" until " +
                 U"a password of your own is set (line 13 of the configuration, or --password-file=PATH)");
}

// How long a checkpoint goes without a newer one before another server keeps
// its match as lost: a minute, or what ZINDLE_TEST_LOST_AFTER_MS says, for
// tests of a fleet that would otherwise wait that minute (docs/HISTORY.md).
// Not an operator's setting: the history's threads write the checkpoint
// again six times within it, so a short one costs database writes, and the
// loop's own checkpoints stay 10 s apart.
int64_t lostAfterMsForTests() {
  const char* value = std::getenv("ZINDLE_TEST_LOST_AFTER_MS");
  if (value == nullptr) return HistoryService::kLostAfterMs;
  char* end = nullptr;
  const long long milliseconds = std::strtoll(value, &end, 10);
  return end != value && *end == '\0' && milliseconds > 0 ? milliseconds : HistoryService::kLostAfterMs;
}

}  // namespace

void connectLayers(Server& server) {
  server.upper.messages = &messageTable();
  server.upper.runAdminCommand = runAdminCommand;
  // Without the history (a test's server) every rank question is answered
  // that it is off; runServer hands the history's in.
  server.upper.runChatCommand = [](Server& s, const Text& line) { runChatCommand(s, line, nullptr); };
  server.upper.cancelVote = cancelVote;
  server.transport.setUdpPeerRules(udpPeerRules(server));
}

int runServer(const CommandLine& commandLine, const Platform& platform, ConsoleInput& console,
              const ProcessSignals& signals) {
  // With a send interval, what the server sends waits for the beat in front
  // of the sockets; the main loop sends it (SendBeat). Made before the
  // server, which refers to it, and kept as long.
  std::unique_ptr<CoalescingTransport> coalescing;
  if (commandLine.sendIntervalMs > 0) coalescing = std::make_unique<CoalescingTransport>(platform.transport);
  const Platform used{platform.clock, platform.random, coalescing ? *coalescing : platform.transport,
                      platform.consoleOutput, platform.localTime};
  // Made first, so that every line of standard output, the seed's
  // included, is in the log's format.
  auto owned = std::make_unique<Server>(used);
  Server& server = *owned;
  server.state.sendIntervalMs = commandLine.sendIntervalMs;
  server.log.setFormat(commandLine.jsonLog ? LogFormat::json : LogFormat::classic);
  server.state.logPathFromCommandLine = logFileFromOptions(commandLine);
  if (!commandLine.seedFrom.empty() && !seedWorkingFolder(commandLine.seedFrom, server)) return 1;
  StatsTarget statsTarget;
  std::string statsError;
  if (!resolveStatsTarget(commandLine.stats, statsTarget, statsError)) {
    std::fprintf(stderr, "zindle-server: %s\n", statsError.c_str());
    return 1;
  }
  std::unique_ptr<StatsStore> statsStore = makeStatsStore(statsTarget);
  std::unique_ptr<HistoryService> history;
  if (statsStore) history = std::make_unique<HistoryService>(std::move(statsStore), "stats.spool", platform.clock);
  if (history) history->setLostAfterMs(lostAfterMsForTests());
  connectLayers(server);
  server.stopRequested = signals.stopRequested;
  server.defences.maxConnectionsPerAddress = commandLine.maxPerAddress;
  server.state.versionToken = fromUtf8(commandLine.versionToken);
  server.state.versionServerHost = commandLine.versionHost;
  server.state.portFromCommandLine = commandLine.port;
  server.state.settingOverrides = commandLine.settings;
  auto control = std::make_unique<ControlSocket>();
  const bool useControl = !commandLine.controlPath.empty();
  auto status = std::make_unique<StatusService>();
  const bool useStatus = commandLine.statusPort != 0;
  const auto openStatus = [&] {
    std::string error;
    HistoryService* historyBoard = history.get();
    const HttpRoute statsRoute{"/stats.json", [historyBoard] { return StatusService::stats(historyBoard); }};
    std::vector<HttpRoute> more{statsRoute};
    if (!commandLine.replays.empty()) {
      const std::vector<HttpRoute> replays = replayHttpRoutes(std::make_shared<ReplayRoutes>(commandLine.replays));
      more.insert(more.end(), replays.begin(), replays.end());
    }
    if (status->open(commandLine.statusAddress, commandLine.statusPort, error, more)) return true;
    server.logLine(U"Could not create status server: " + fromUtf8(error, InvalidUtf8::questionMark),
                   {.level = LogLevel::error});
    return false;
  };
  const auto openSockets = [&] {
    return readPassword(server, commandLine.passwordFile) &&
           (!useControl || openControlSocket(server, *control, commandLine.controlPath)) &&
           (!useStatus || openStatus());
  };
  if (!startUp(server, commandLine.paths, console, openSockets)) {
    teardown(server);
    return 1;
  }
  logWhereItListens(server, commandLine);
  sayWhyTheRemoteConsoleIsOff(server);
  server.state.matchLimit = commandLine.matches;
  // The fleet thread reads only what the main loop publishes after a pass.
  // It starts before the history and the shared bans, which may take their
  // server id from it.
  FleetService* fleet = commandLine.agonesPort != 0 ? startFleet(server, commandLine.agonesPort) : nullptr;
  std::string serverId = commandLine.serverId;
  if (serverId.empty() && history && fleet != nullptr) serverId = fleetServerId(server, *fleet);
  HistoryService* historyService = startHistory(server, std::move(history), serverId);
  BanSyncService* banSync = startBanSync(server, statsTarget, serverId);
  // The chat's questions to the history, on a connection of their own.
  // Never destroyed, like the history: its thread may be in a query at the
  // stop.
  RankQueries* rankQueries = nullptr;
  if (statsTarget.kind != StatsTarget::Kind::off) {
    rankQueries = new RankQueries([statsTarget] { return makeStatsStore(statsTarget); },
                                  [&server] { server.transport.wakeUp(); });
    server.upper.runChatCommand = [rankQueries](Server& s, const Text& line) {
      runChatCommand(s, line, rankQueries);
    };
  }
  replay::ReplayService* replayService = nullptr;
  if (!commandLine.replays.empty()) {
    // Never destroyed, like the history: its writer may outlive a stop
    // that a slow disk holds up.
    replayService = new replay::ReplayService(replay::replayFolder(commandLine.replays), commandLine.replaysKeep,
                                              commandLine.replaysMaxMb * 1024 * 1024);
    replayService->start(server);
  }
  // The console thread blocks on input; it is not joined and ends with the
  // process.
  std::thread(consoleReader, std::ref(server), std::ref(console)).detach();
  if (useControl) {
    // The history's commands wait on the database: on workers of their
    // own, so that the socket answers every other line meanwhile.
    auto historyCommands = std::make_shared<HistoryCommands>(
        [statsTarget](const std::string& line) { return *answerHistoryCommand(statsTarget, line); },
        [&server](const std::string& line) {
          // Said like every control command, under the lock for the log
          // only: the database is read outside it.
          std::lock_guard<std::mutex> lock(server.stateLock);
          server.logLine(U"Control command: " + clippedForLog(fromUtf8(line)));
        });
    std::thread([&server, &socket = *control, historyCommands] {
      socket.serve(
          [&server, historyCommands](const std::string& line,
                                     const ControlSocket::ReplyLater& later) -> ControlSocket::Outcome {
            if (auto outcome = historyCommands->run(line, later)) return *outcome;
            return runControlLine(server, line);
          },
          &server.descriptorShortage);
    }).detach();
  }
  // The status thread reads only what the main loop publishes after a pass.
  StatusService* statusService = useStatus ? status.release() : nullptr;
  if (statusService != nullptr) {
    statusService->watchLoop(server.nextWakeMs, server.clock);
    statusService->startThread();
  }
  // From here on the console, control, status and fleet threads refer to the
  // server until the process ends, so neither it nor the sockets are ever
  // destroyed.
  owned.release();
  coalescing.release();
  ControlSocket& socket = *control.release();
  const auto afterPass = [statusService, fleet, historyService, replayService, banSync, rankQueries, &server] {
    // Before the others: a passed vote changes what they publish.
    voteTick(server);
    if (rankQueries != nullptr) deliverRankAnswers(server, *rankQueries);
    // The replay before the status: what the status page counts of it is
    // then current.
    if (replayService != nullptr) replayService->publish(server);
    if (statusService != nullptr) statusService->publish(server);
    if (fleet != nullptr) fleet->publish(server);
    if (historyService != nullptr) historyService->publish(server);
    if (banSync != nullptr) banSync->publish(server);
  };
  server.upper.journalPressure = [historyService, replayService, &server] {
    if (replayService != nullptr) replayService->publish(server);
    if (historyService != nullptr) historyService->publish(server);
  };
  std::function<bool()> allocated;
  if (fleet != nullptr) allocated = [fleet] { return fleet->allocated(); };
  const LoopEnd end = runMainLoop(server, signals.stopRequested, signals.takeLogReopenRequest, afterPass,
                                  commandLine.exitWhenEmptySeconds, allocated);
  // A command typed right now must not run on a closed log or closed
  // sockets: the lock is taken for good.
  server.stateLock.lock();
  // "exit" closed the log so that its lines were in the file at once; the
  // way out belongs in the file too, so it is opened again at its end.
  if (!server.log.isOpen()) server.log.open(server.state.logPath);
  // The match in play ends with the stop, its winner told and its end
  // journalled for the history and the replays alike, whichever of them is
  // on (once: the last of --matches has ended its own already).
  journalMatchEnd(server, MatchEndReason::shutdown);
  if (historyService != nullptr) historyService->stop(server);
  if (replayService != nullptr) replayService->stop(server);
  if (banSync != nullptr) banSync->stop(server);
  sayGoodbye(server);
  if (fleet != nullptr) {
    fleet->stop(kFleetStopBudgetMs);
    fleet->writeLogLines(server);
  }
  if (historyService != nullptr) historyService->waitForThread(server, kHistoryStopBudgetMs);
  if (replayService != nullptr) replayService->waitForThread(server, kReplayStopBudgetMs);
  if (banSync != nullptr) banSync->waitForThread(server, kBanSyncStopBudgetMs);
  server.logLine(U"Server stopped (" + stopReason(end, signals, commandLine) + U")");
  teardown(server);
  socket.removeFile();
  return 0;
}

}  // namespace zindle
