// The operator's history commands: handed to workers of their own, at most
// a few at once, with a time limit the control socket keeps; every other
// line is left to the ordinary commands.
#include "server/history_commands.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "history/sqlite_stats_store.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

// Answers block until let go; what the workers logged and answered is kept.
struct HeldAnswers {
  // Counts the call in before it blocks, so a test can wait until a given number of workers are
  // inside. The wait gives the mutex up, which lets the other workers enter; released is never set
  // back, so a call after release() returns at once.
  ControlSocket::Reply answer(const std::string& line) {
    std::unique_lock<std::mutex> lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
    return {{"answer to " + line}, false};
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  // The condition runs with the mutex already held: it must read the fields directly, since
  // locking again would deadlock. Returns false if it still does not hold after 10 seconds.
  bool waitFor(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), condition);
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int started = 0;
  std::vector<std::string> logged;
  std::vector<std::string> answered;
};

TEST(HistoryCommands, RunOnWorkersAFewAtOnceWithATimeLimitAndLeaveOtherLinesAlone) {
  HeldAnswers held;
  // Declared after held, so destroyed before it: both callbacks reach into held by reference.
  HistoryCommands commands([&](const std::string& line) { return held.answer(line); },
                           [&](const std::string& line) {
                             std::lock_guard<std::mutex> lock(held.mutex);
                             held.logged.push_back(line);
                           });
  const ControlSocket::ReplyLater keep = [&](ControlSocket::Reply reply) {
    std::lock_guard<std::mutex> lock(held.mutex);
    held.answered.push_back(reply.answers.at(0));
    held.changed.notify_all();
  };
  // An empty optional leaves the line to the ordinary commands. "statsx" shows that a known word
  // at the front is not enough.
  EXPECT_FALSE(commands.run("who", keep).has_value());
  EXPECT_FALSE(commands.run("statsx", keep).has_value());
  EXPECT_FALSE(commands.run("", keep).has_value());
  // Even turns send "matches" and odd ones "stats Ann", so the last check below needs a limit of
  // at least 2.
  for (int64_t i = 0; i < HistoryCommands::kMaxRunning; ++i) {
    const auto outcome = commands.run(i % 2 == 0 ? "matches" : "stats Ann", keep);
    ASSERT_TRUE(outcome.has_value());
    const auto* deferred = std::get_if<ControlSocket::Deferred>(&*outcome);
    ASSERT_NE(deferred, nullptr);
    // The late reply comes with the deferral, worded before any time has passed.
    EXPECT_EQ(deferred->limitMs, HistoryCommands::kTimeLimitMs);
    EXPECT_TRUE(deferred->lateReply.failed);
    EXPECT_EQ(deferred->lateReply.answers.at(0), "The match history did not answer within 5 s");
  }
  // With every worker blocked inside answer(), none can finish and free a place before the extra
  // command is tried.
  ASSERT_TRUE(held.waitFor([&] { return held.started == HistoryCommands::kMaxRunning; }));
  // One more, while they all wait on the database: answered at once.
  const auto busy = commands.run("matches", keep);
  ASSERT_TRUE(busy.has_value());
  const auto* reply = std::get_if<ControlSocket::Reply>(&*busy);
  ASSERT_NE(reply, nullptr);
  EXPECT_TRUE(reply->failed);
  EXPECT_NE(reply->answers.at(0).find("busy"), std::string::npos);

  held.release();
  ASSERT_TRUE(held.waitFor([&] { return held.answered.size() == size_t(HistoryCommands::kMaxRunning); }));
  // No notification tells of a change in running(), so it is polled, for about 5 s at most (500
  // times 10 ms).
  for (int i = 0; i < 500 && commands.running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(commands.running(), 0);
  // Taken only now because waitFor locks the same mutex.
  std::lock_guard<std::mutex> lock(held.mutex);
  // The command turned away as busy added no line.
  EXPECT_EQ(held.logged.size(), size_t(HistoryCommands::kMaxRunning));
  EXPECT_NE(std::find(held.answered.begin(), held.answered.end(), "answer to stats Ann"), held.answered.end());
}

TEST(HistoryCommands, MatchesNeedsNoRanksAndNamesHowManyMoreAMatchHad) {
  InTemporaryDirectory here;
  {
    // The inner scope closes this store before the command reads the same file.
    SqliteStatsStore store("stats.db");
    std::string error;
    ASSERT_TRUE(store.connect(error)) << error;
    MatchRecord m;
    m.id = "00000000-0000-4000-8000-000000000401";
    m.server = "arena:6789";
    m.map = "dust";
    m.mode = "deathmatch";
    m.startedAt = "2027-01-01T00:00:00Z";
    m.endedAt = "2027-01-01T00:10:00Z";
    m.endReason = "kills";
    m.players = {{"Ann", 0, 3, 1, 0, 600, true}};
    // Counted apart from the listed players: Ann's row gives "Ann 3/1", and this number gives "and
    // 4000 more".
    m.unlisted.players = 4000;
    ASSERT_EQ(store.writeMatch(m, error), WriteOutcome::written) << error;
  }
  StatsTarget target;
  target.location = "stats.db";
  const auto reply = answerHistoryCommand(target, "matches");
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->failed);
  EXPECT_EQ(
      reply->answers,
      (std::vector<std::string>{"2027-01-01T00:10:00Z dust (deathmatch, kills) on arena:6789: Ann 3/1 and 4000 more"}));
  // The location still names a database with a match in it, so the kind alone decides this answer.
  target.kind = StatsTarget::Kind::off;
  EXPECT_EQ(answerHistoryCommand(target, "matches")->answers.at(0), "The match history is off");
}

}  // namespace
}  // namespace zindle::testing
