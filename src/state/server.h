// Server owns every record of the running game and reaches the outside world
// only through the interfaces it was given: clock, random numbers, transport,
// console and local time. It is passed by reference to every operation; there
// are no globals.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "base/clock.h"
#include "base/random.h"
#include "base/server_log.h"
#include "base/transport.h"
#include "state/counters.h"
#include "state/defences.h"
#include "state/fair_play.h"
#include "state/game_actions.h"
#include "state/game_journal.h"
#include "state/state.h"
#include "state/votes.h"
#include "state/work_buffers.h"

namespace zindle {

class ConsoleInput {
 public:
  virtual ~ConsoleInput() = default;
  // One line without its line end; false when the input has ended.
  virtual bool readLine(std::string& line) = 0;
};

class StandardInput final : public ConsoleInput {
 public:
  bool readLine(std::string& line) override;
};

class Server;
struct MessageTable;

// The parts above the records that lower layers must call. They are handed in
// once at start-up (connectLayers), so that no file includes a layer above its
// own: the dispatcher is given the game's tag table, the chat the operator's
// interpreter.
struct UpperLayers {
  const MessageTable* messages = nullptr;
  // Runs state.commandLine; remote is 1 for a "scon" line from senderSlot.
  void (*runAdminCommand)(Server& server, int remote) = nullptr;
  // Runs as a pause begins, under stateLock. The journal's readers take its
  // entries after each pass, but a map change's pause holds the pass for
  // seconds after the match's end; here they take them before it. Set by the
  // match history.
  std::function<void()> beforePause;
  // Runs between two network events when the journal holds more entries
  // than its readers let go of in a pass usually: they take them now, so
  // that a flood the loop handles quickly between two passes cannot make
  // the journal hold more than a few events' worth. Set at start-up to the
  // journal's readers (the replays, the match history).
  std::function<void()> journalPressure;
  // Runs as a map change begins, under stateLock, with the name of the map
  // it puts in play: what follows the players' "*RECONNECT*" can be told
  // before the change's pauses. Set by the fleet client.
  std::function<void(const Text& nextMap)> changeOverBegins;
  // Runs a chat line that begins with "/" from senderSlot, when the chat
  // commands are on. Set by the chat commands.
  std::function<void(Server& server, const Text& line)> runChatCommand;
  // Ends the vote in progress for the operator ("vote cancel"): what it was
  // about, or empty when none runs. Set by the chat commands.
  Text (*cancelVote)(Server& server) = nullptr;
};

struct Platform {
  Clock& clock;
  RandomSource& random;
  Transport& transport;
  ConsoleOutput& consoleOutput;
  LocalTimeSource& localTime;
};

class Server {
 public:
  explicit Server(const Platform& platform);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  ServerSettings settings;
  ServerState state;
  PlayerTable players;
  TeamTables teams;
  MapObjectTable mapObjects;
  MapGrid mapGrid;
  Defences defences;
  // zindle.conf's checks of what players claim, and what they keep per slot.
  FairPlaySettings fairPlay;
  std::array<PlayerReferee, kMaxPlayerSlots + 1> referee{};
  // zindle.conf's chat commands and votes, and the vote in progress.
  ChatCommandSettings chatCommands;
  VoteState vote;
  VoteCalls voteCalls{};
  std::array<JoinNotices, kMaxPlayerSlots + 1> joinNotices{};
  Counters counters;
  GameJournal journal;
  GameActions actions;
  WorkBuffers buffers;

  Clock& clock;
  RandomSource& random;
  Transport& transport;
  // Noted by every thread that meets no free descriptor; said by the main
  // loop.
  DescriptorShortage descriptorShortage;
  ServerLog log;
  UpperLayers upper;

  // Held by the main loop for each pass except its sleep, and by the console
  // thread while it runs one command.
  std::mutex stateLock;
  // Set by "exit", and by the end of the last match (--matches): the main
  // loop ends through teardown at its next check.
  bool exitRequested = false;
  // A stop asked from outside (a signal), readable from any thread. Unset:
  // never. Long pauses end early when it answers true, so that a stop is
  // never held up by a map change.
  std::function<bool()> stopRequested;
  // When the main loop will next look at its work, by elapsedMs: set before
  // every wait and pause. Other threads (the fleet's health pings) read a
  // loop far past it as a stuck one.
  std::atomic<int64_t> nextWakeMs{0};

  // Sleeps on the clock as a pause of the game (a map change), with
  // nextWakeMs set to its end, once what the transport holds has been sent;
  // ends early once a stop is requested.
  void pauseMs(int64_t milliseconds);

  int64_t elapsedMs() { return clock.elapsedMs(); }
  int64_t randomUpTo(int64_t n) { return random.upTo(n); }
  // Without fields, no default argument to build at each of the many
  // places that log.
  void logLine(TextView text) { log.logLine(text); }
  void logLine(TextView text, const LogFields& fields) { log.logLine(text, fields); }
  void printConsole(TextView text) { log.printConsole(text); }
  void printConsole(TextView text, const LogFields& fields) { log.printConsole(text, fields); }
  PlayerSlot& sender() { return players[static_cast<size_t>(state.senderSlot)]; }
  PlayerSlot& slot(int64_t number) { return players[static_cast<size_t>(number)]; }
  bool isPlayerSlot(int64_t number) const { return number >= 1 && number <= settings.maxPlayers; }
};

}  // namespace zindle
