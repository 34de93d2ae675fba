/*
 * Answers the chat's history questions on a worker thread and turns what the database returns into
 * chat lines. askRank stamps a request with its sender's slot, connection and connect time and
 * queues it through ask; run takes the oldest, has answer read the store and format the lines,
 * queues the result and calls wake_. deliverRankAnswers then empties the answer queue and sends
 * the lines. mutex_ guards both queues and stopping_, while store_ and connected_ are touched by
 * the worker alone and need no lock.
 */
#include "chatcommands/rank_queries.h"

#include "base/clock.h"
#include "base/numbers.h"
#include "net/send.h"

namespace zindle {

namespace {

constexpr int64_t kWeekMs = 7 * 24 * 3600 * 1000LL;
// The players "/last" names with their scores.
constexpr size_t kLastScores = 5;

// A name from the database: any server of a fleet may have written it.
Text shownName(const std::string& name) {
  return clippedForLog(withoutControlCharacters(fromUtf8(name, InvalidUtf8::questionMark)));
}

// "1 kill", "3 kills".
Text counted(int64_t count, const char32_t* one, const char32_t* many) {
  // Exactly 1 takes the singular, so zero reads "0 kills".
  return formatInteger(count) + U" " + (count == 1 ? one : many);
}

Text figures(const PlayerTotals& totals, int64_t roundsWon) {
  return counted(totals.kills, U"kill", U"kills") + U", " + counted(totals.deaths, U"death", U"deaths") + U", " +
         counted(totals.matches, U"match", U"matches") + U", " + counted(totals.captures, U"capture", U"captures") +
         U", " + counted(roundsWon, U"round won", U"rounds won");
}

}  // namespace

std::vector<Text> rankLines(const std::string& name, const PlayerRank& rank) {
  // No matches of all time ends it with one line, so a name without matches gets no place or
  // totals.
  if (rank.allTime.matches == 0) return {U"No matches kept for " + shownName(name)};
  return {shownName(name) + U": place " + formatInteger(rank.place) + U" of " + formatInteger(rank.players) +
              U" by kills",
          U"All time: " + figures(rank.allTime, rank.roundsWon),
          U"Last 7 days: " + figures(rank.lastWeek, rank.roundsWonLastWeek)};
}

std::vector<Text> topLines(const std::vector<PlayerTotals>& top) {
  if (top.empty()) return {U"No matches kept yet"};
  std::vector<Text> lines{U"Top " + formatInteger(static_cast<int64_t>(top.size())) + U" by kills:"};
  for (size_t i = 0; i < top.size(); ++i) {
    lines.push_back(formatInteger(static_cast<int64_t>(i + 1)) + U". " + shownName(top[i].name) + U": " +
                    counted(top[i].kills, U"kill", U"kills") + U", " + counted(top[i].deaths, U"death", U"deaths") + U", " +
                    counted(top[i].matches, U"match", U"matches"));
  }
  return lines;
}

std::vector<Text> lastMatchLines(const std::vector<MatchRecord>& last) {
  if (last.empty()) return {U"No matches kept yet"};
  // answer asks the store for one record, so the front one is the whole reply.
  const MatchRecord& match = last.front();
  std::vector<Text> lines{U"Last match: " + shownName(match.map) + U" (" + fromUtf8(match.mode) + U"), ended " +
                          fromUtf8(match.endedAt) + U" by " + fromUtf8(match.endReason)};
  if (!match.winner.empty()) {
    // As the players were told at its end, by the mode's own measure.
    const Text winner = fromUtf8(match.winner, InvalidUtf8::questionMark);
    // The winner field also carries outcomes without a winner, told by their prefix. The offsets
    // are the prefix lengths: 6 for "draw: " and 11 for "no winner: ", so "draw: 3 to 3" becomes
    // "Drawn: 3 to 3". A new prefix needs its own matching offset.
    if (startsWith(winner, U"draw: ")) {
      lines.push_back(U"Drawn: " + winner.substr(6));
    } else if (startsWith(winner, U"no winner: ")) {
      lines.push_back(U"No winner: " + winner.substr(11));
    } else {
      lines.push_back(U"Winner: " + winner);
    }
  }
  if (match.players.empty()) return lines;
  // The players come by kills, the best first. A match kept without its
  // winner (from a checkpoint, or by an older server) names the best killer.
  if (match.winner.empty()) {
    lines.push_back(U"Winner: " + shownName(match.players.front().name) + U" with " +
                    formatInteger(match.players.front().kills) + U" kills");
  }
  // Two players with 12 kills and 3 deaths, and 9 and 5, give "Scores: Ann 12/3, Bob 9/5
  // (kills/deaths)". The first is set off by a blank, the later ones by a comma.
  Text scores = U"Scores:";
  for (size_t i = 0; i < match.players.size() && i < kLastScores; ++i) {
    const MatchPlayer& player = match.players[i];
    scores += (i == 0 ? U" " : U", ") + shownName(player.name) + U" " + formatInteger(player.kills) + U"/" +
              formatInteger(player.deaths);
  }
  lines.push_back(scores + U" (kills/deaths)");
  return lines;
}

RankQueries::RankQueries(std::function<std::unique_ptr<StatsStore>()> makeStore, std::function<void()> wake)
    : makeStore_(std::move(makeStore)), wake_(std::move(wake)) {
  // Started in the body, when every member run uses has been initialised.
  thread_ = std::thread([this] { run(); });
}

// Questions still waiting are dropped, but a read already under way is finished first, so the join
// can take as long as that read does.
RankQueries::~RankQueries() {
  {
    // Set under the lock: otherwise the worker could test the condition, miss the notification and
    // then sleep on, and the join would never return.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool RankQueries::ask(RankRequest request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The question being answered has left the queue already, so it does not count towards the
    // limit: 16 can wait while one more is worked on.
    if (questions_.size() >= kQueueLimit) return false;
    questions_.push_back(std::move(request));
  }
  changed_.notify_all();
  return true;
}

std::vector<RankAnswer> RankQueries::takeAnswers() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RankAnswer> taken;
  // The swap empties the queue in one step, so each answer is handed out once and the lock is held
  // only briefly.
  taken.swap(answers_);
  return taken;
}

void RankQueries::run() {
  while (true) {
    RankRequest request;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The condition is tested before sleeping and after each wakeup, so a question queued while
      // the worker was busy is not missed and a spurious wakeup does no harm.
      changed_.wait(lock, [this] { return stopping_ || !questions_.empty(); });
      if (stopping_) return;
      request = std::move(questions_.front());
      questions_.pop_front();
    }
    // Runs without the lock. Holding it here would make ask and takeAnswers, and with them the
    // main loop, wait for the database.
    RankAnswer answered{request.slot, request.connection, request.connectTime, answer(request)};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answers_.push_back(std::move(answered));
    }
    // Called after the answer is queued and the lock released, so a main loop woken by it finds
    // the answer.
    if (wake_) wake_();
  }
}

std::vector<Text> RankQueries::answer(const RankRequest& request) {
  std::string error;
  if (!connected_) {
    // The store is made once, at the first question, and kept through failures; only its
    // connection is opened anew.
    if (!store_) store_ = makeStore_();
    store_->limitReads(kReadLimitMs);
    connected_ = store_->connect(error);
    if (!connected_) return {U"The match history cannot answer now; try again later"};
  }
  bool ok = false;
  std::vector<Text> lines;
  switch (request.question) {
    case RankQuestion::rank: {
      PlayerRank rank;
      // The week is the 7 days up to this moment, not a calendar week: the start is now less
      // 604,800,000 ms.
      ok = store_->readRank(request.name, isoTime(unixNowMs() - kWeekMs), rank, error);
      if (ok) lines = rankLines(request.name, rank);
      break;
    }
    case RankQuestion::top: {
      std::vector<PlayerTotals> top;
      ok = store_->readTop(request.count, top, error);
      if (ok) lines = topLines(top);
      break;
    }
    case RankQuestion::last: {
      std::vector<MatchRecord> last;
      ok = store_->readLastMatches(1, last, error);
      if (ok) lines = lastMatchLines(last);
      break;
    }
  }
  if (ok) return lines;
  // Connected again at the next question: the database may be back by then.
  store_->disconnect();
  connected_ = false;
  return {U"The match history cannot answer now; try again later"};
}

void askRank(Server& server, RankQueries* queries, RankRequest request) {
  const int64_t slot = server.state.senderSlot;
  if (queries == nullptr) {
    sendTcp(server, slot, U"*smsg*The match history is off on this server");
    return;
  }
  const PlayerSlot& player = server.slot(slot);
  // The caller fills in the question with its name or count; who asked is set here, from the slot
  // as it is now.
  request.slot = slot;
  request.connection = player.tcpConnection;
  request.connectTime = player.connectTime;
  if (!queries->ask(std::move(request))) sendTcp(server, slot, U"*smsg*The match history is busy; try again later");
}

void deliverRankAnswers(Server& server, RankQueries& queries) {
  for (const RankAnswer& answer : queries.takeAnswers()) {
    if (!server.isPlayerSlot(answer.slot)) continue;
    // Slots are reused, so the number alone does not identify the asker: the connection and
    // connect time must match as well.
    const PlayerSlot& player = server.slot(answer.slot);
    // Asked by a player who has left since: nobody to tell.
    if (player.joined != 1 || player.tcpConnection != answer.connection || player.connectTime != answer.connectTime) {
      continue;
    }
    for (const Text& line : answer.lines) sendTcp(server, answer.slot, U"*smsg*" + escapedOperatorText(line));
  }
}

}  // namespace zindle
