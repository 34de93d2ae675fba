// The chat's questions to the match history ("/rank", "/top", "/last"),
// answered from its database on a thread of their own, with a connection of
// their own: the game never waits on the database. The main loop asks
// (ask) and, after each pass, takes what has come back (deliverRankAnswers)
// and sends it to the player who asked, when the same player still holds
// the slot; an answer for a player who left is dropped.
//
// Bounded: at most kQueueLimit questions wait (each player's chat allowance
// bounds how fast one player asks); a question beyond them is answered at
// once that the history is busy. Each read gives up after kReadLimitMs; a
// database that is away is answered so, and connected again at the next
// question.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "history/stats_store.h"
#include "state/server.h"

namespace zindle {

enum class RankQuestion { rank, top, last };

struct RankRequest {
  RankQuestion question = RankQuestion::rank;
  std::string name;   // rank: the player's name as the history holds it
  int64_t count = 5;  // top: 1 to kMostTop
  // Who asked: the answer goes to the slot only while the same player holds it.
  int64_t slot = 0;
  ConnectionId connection = kNoConnection;
  int64_t connectTime = 0;
};

struct RankAnswer {
  int64_t slot = 0;
  ConnectionId connection = kNoConnection;
  int64_t connectTime = 0;
  std::vector<Text> lines;
};

constexpr int64_t kMostTop = 10;

// The answers' texts, for the thread and for tests.
std::vector<Text> rankLines(const std::string& name, const PlayerRank& rank);
std::vector<Text> topLines(const std::vector<PlayerTotals>& top);
std::vector<Text> lastMatchLines(const std::vector<MatchRecord>& last);

class RankQueries {
 public:
  static constexpr size_t kQueueLimit = 16;
  static constexpr int64_t kReadLimitMs = 5000;

  // makeStore makes the thread's connection (called on the thread); wake
  // tells the main loop that an answer waits.
  RankQueries(std::function<std::unique_ptr<StatsStore>()> makeStore, std::function<void()> wake);
  ~RankQueries();
  RankQueries(const RankQueries&) = delete;
  RankQueries& operator=(const RankQueries&) = delete;

  // False when kQueueLimit questions wait already.
  bool ask(RankRequest request);
  std::vector<RankAnswer> takeAnswers();

 private:
  void run();
  std::vector<Text> answer(const RankRequest& request);

  std::function<std::unique_ptr<StatsStore>()> makeStore_;
  std::function<void()> wake_;
  std::unique_ptr<StatsStore> store_;  // the thread's
  bool connected_ = false;             // the thread's

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<RankRequest> questions_;
  std::vector<RankAnswer> answers_;
  bool stopping_ = false;
  std::thread thread_;
};

// Asks for senderSlot; answers at once when the history is off (queries
// null) or busy.
void askRank(Server& server, RankQueries* queries, RankRequest request);
// After each pass: each answer that came back, to its player.
void deliverRankAnswers(Server& server, RankQueries& queries);

}  // namespace zindle
