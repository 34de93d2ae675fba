// The spool of matches not yet in the database: in order, and a line torn by
// a crash or damaged on disk is skipped, never fatal.
#include <gtest/gtest.h>

#include <fstream>

#include "history/back_off.h"
#include "history/match_spool.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

MatchRecord sample(const std::string& id, const std::string& name) {
  MatchRecord m;
  m.id = id;
  m.server = "arena:6789";
  m.map = "dust";
  m.mapSha3 = std::string(64, 'a');
  m.mode = "capture-the-flag";
  m.startedAt = "2027-01-03T12:00:00Z";
  m.endedAt = "2027-01-03T12:10:00Z";
  m.endReason = "minutes";
  m.teamKills = 2;
  m.players.push_back({name, 1, 5, 3, 1, 600, true});
  m.players.push_back({"Bob", 2, -1, 7, 0, 42, false});
  m.rounds.push_back({"2027-01-03T12:05:00Z", name, 1});
  return m;
}

void expectSame(const MatchRecord& a, const MatchRecord& b) {
  EXPECT_EQ(spoolLine(a), spoolLine(b));
  EXPECT_EQ(a.players.size(), b.players.size());
}

TEST(MatchSpool, KeepsMatchesInOrderAndEveryCharacterOfTheirNames) {
  InTemporaryDirectory here;
  MatchSpool spool("stats.spool");
  const std::vector<std::string> names = {"Ann", "tab\there", "new\nline", "back\\slash\\t", "'; DROP TABLE x; --",
                                          "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", std::string(300, 'x')};
  std::string error;
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(spool.append(sample("id-" + std::to_string(i), names[i]), error)) << error;
  }
  int64_t skipped = -1;
  const std::vector<MatchRecord> loaded = spool.load(skipped);
  EXPECT_EQ(skipped, 0);
  ASSERT_EQ(loaded.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(loaded[i].id, "id-" + std::to_string(i));
    EXPECT_EQ(loaded[i].players[0].name, names[i]);
    expectSame(loaded[i], sample("id-" + std::to_string(i), names[i]));
  }
  // Rewritten without the first, then emptied: the file goes.
  ASSERT_TRUE(spool.rewrite({loaded.begin() + 1, loaded.end()}, error)) << error;
  EXPECT_EQ(spool.load(skipped).front().id, "id-1");
  ASSERT_TRUE(spool.rewrite({}, error)) << error;
  EXPECT_FALSE(here.exists("stats.spool"));
  EXPECT_TRUE(spool.load(skipped).empty());
}

TEST(MatchSpool, ATornOrDamagedLineIsSkippedAndTheOthersRead) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;  // of the line of match b
    bool last;  // torn: the crash came while the last line was written
  } cases[] = {
      {"torn at the end", [](const std::string& line) { return line.substr(0, line.size() / 2); }, true},
      {"one byte changed", [](const std::string& line) { return line.substr(0, 40) + "X" + line.substr(41); }, false},
      {"garbage", [](const std::string&) { return std::string("\x01\xff not a match\n"); }, false},
      {"empty line", [](const std::string&) { return std::string("\n"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InTemporaryDirectory here;
    const std::string first = spoolLine(sample("a", "Ann"));
    const std::string second = spoolLine(sample("b", "Bea"));
    const std::string third = spoolLine(sample("c", "Cid"));
    here.write("stats.spool", first + (c.last ? third + c.damage(second) : c.damage(second) + third));
    int64_t skipped = 0;
    const std::vector<MatchRecord> loaded = MatchSpool("stats.spool").load(skipped);
    EXPECT_EQ(skipped, 1);
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].id, "a");
    EXPECT_EQ(loaded[1].id, "c");
  }
}

TEST(MatchSpool, ASpoolThatCannotBeWrittenSaysWhy) {
  InTemporaryDirectory here;
  here.makeDirectory("stats.spool");
  std::string error;
  EXPECT_FALSE(MatchSpool("stats.spool").append(sample("a", "Ann"), error));
  EXPECT_NE(error.find("stats.spool"), std::string::npos);
}

TEST(BackOff, DoublesFromHalfASecondToHalfAMinuteAndStartsAgainAfterASuccess) {
  BackOff backOff;
  std::vector<int64_t> delays;
  for (int i = 0; i < 9; ++i) delays.push_back(backOff.nextDelayMs());
  EXPECT_EQ(delays, (std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  backOff.reset();
  EXPECT_EQ(backOff.nextDelayMs(), 500);
}

}  // namespace
}  // namespace zindle::testing
