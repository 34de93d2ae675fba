// What the server counts as it runs, for its metrics: plain numbers bumped
// where the events happen, read once a pass into the status snapshot. They
// only ever grow while the process runs.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "base/text.h"
#include "state/defences.h"
#include "state/fair_play.h"

namespace zindle {

// Durations counted into fixed buckets, as a Prometheus histogram reports
// them: each bucket counts the observations up to its bound (cumulated only
// when written out), with the count and sum of all of them.
struct DurationHistogram {
  static constexpr std::array<double, 10> kBoundsSeconds{0.0001, 0.00025, 0.0005, 0.001, 0.0025,
                                                         0.005,  0.01,    0.016,  0.05,  0.25};
  std::array<int64_t, kBoundsSeconds.size()> buckets{};  // not cumulated
  int64_t count = 0;
  double sumSeconds = 0.0;

  void observe(double seconds);
};

struct Counters {
  // Keyed by the tag of the message ("*m*"); a client's unknown tags all count
  // under "other", so a stranger cannot grow the table.
  std::map<Text, int64_t, std::less<>> messagesIn;
  std::map<Text, int64_t, std::less<>> messagesOut;
  int64_t bytesIn = 0;
  int64_t bytesOut = 0;
  int64_t refusedBanned = 0;      // connections refused: banned address
  int64_t refusedPerAddress = 0;  // connections refused: too many from one address
  int64_t refusedConnectRate = 0;  // connections refused: one address connecting too often
  int64_t remoteConsoleLockOuts = 0;
  int64_t kicks = 0;  // by the operator, and for the cheat phrase
  int64_t bans = 0;
  int64_t timeOuts = 0;
  // Copies of a request answered once a pass, dropped within the pass, by
  // CostlyRequest (defences.h).
  std::array<int64_t, kCostlyRequests> repeatedRequestsDropped{};
  int64_t chatLinesDropped = 0;  // chat lines, renames and team changes over a player's limit
  int64_t playerLogLinesDropped = 0;  // lines a player caused beyond its log budget
  // Claims the referee found unfair, by check: refused (enforce) and let
  // through (watch).
  std::array<int64_t, kClaims> claimsRefused{};
  std::array<int64_t, kClaims> claimsWatched{};
  int64_t fairPlayKicks = 0;
  int64_t fairPlayBans = 0;
  int64_t stateReportsWithheld = 0;   // "*U*" answers over a player's byte budget
  int64_t mapChanges = 0;  // every map load, the first one included
  int64_t kills = 0;       // kills credited to the shooter by the game mode's rules
  int64_t deaths = 0;      // fatal hits, whatever the mode credits for them
  int64_t captures = 0;    // flags brought to a base
  int64_t eventsHandled = 0;
  // Replay records left out because the replay writer had fallen behind,
  // or could not write their block (a full disk).
  int64_t replayRecordsDropped = 0;
  // A player's replay records past its budget a second, dropped.
  int64_t replayRecordsOverBudget = 0;
  // Replays closed at their bound, before their match ended.
  int64_t replayFilesCut = 0;
  // The last version check: 0 none yet or off, 1 up to date, 2 out of date,
  // 3 the version file could not be fetched.
  int64_t versionCheckOutcome = 0;
  // Time at work in a pass, and time waiting on the sockets between them.
  DurationHistogram passDurations;
  DurationHistogram waitDurations;

  void countIn(TextView tag, int64_t count = 1);
  // Counts `copies` sends of one message of `bytes` bytes.
  void countOut(TextView message, int64_t bytes, int64_t copies = 1);
};

// The tag of a message as counted: up to and including its second "*", at
// most a few characters; anything else reads as "other". A view into the
// message (or a constant), so counting a send allocates nothing.
TextView messageTag(TextView message);

}  // namespace zindle
