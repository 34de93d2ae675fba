// The spool of matches not yet in the database: in order, and a line torn by
// a crash or damaged on disk is skipped, never fatal.
#include <gtest/gtest.h>

#include <fstream>

#include "file_size_limit.h"
#include "history/back_off.h"
#include "history/match_spool.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

// Builds a finished match whose first player has 5 kills, a figure the settling test counts on.
// The name goes into both a player row and a round, so an awkward name has to survive in two
// places of the same line.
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

// Two records count as the same when they write the same line, so this compares just what
// spoolLine puts out. A field that it leaves out would go unnoticed here.
void expectSame(const MatchRecord& a, const MatchRecord& b) {
  EXPECT_EQ(spoolLine(a), spoolLine(b));
  EXPECT_EQ(a.players.size(), b.players.size());
}

// Tabs divide the fields of a line and a newline ends it, so names holding either must be escaped
// on the way out. The name with a backslash followed by the letter t must come back as those two
// characters, not as a tab.
TEST(MatchSpool, KeepsMatchesInOrderAndEveryCharacterOfTheirNames) {
  InTemporaryDirectory here;
  MatchSpool spool("stats.spool");
  const std::vector<std::string> names = {"Ann", "tab\there", "new\nline", "back\\slash\\t", "'; DROP TABLE x; --",
                                          "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", std::string(300, 'x')};
  std::string error;
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(spool.append(sample("id-" + std::to_string(i), names[i]), error)) << error;
  }
  // Starts at -1 so that the 0 expected below proves load set it, rather than leaving it as it
  // was.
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
  // Rewrite takes the full list of matches to keep and puts it in place of the old content. Had it
  // added to the file instead, the front would still be id-0.
  EXPECT_EQ(spool.load(skipped).front().id, "id-1");
  ASSERT_TRUE(spool.rewrite({}, error)) << error;
  EXPECT_FALSE(here.exists("stats.spool"));
  // A spool with no file is simply empty: load gives back no matches.
  EXPECT_TRUE(spool.load(skipped).empty());
}

// Each case damages the line of b and expects a and c back in that order, with one line counted as
// skipped, even when the damaged line is empty.
TEST(MatchSpool, ATornOrDamagedLineIsSkippedAndTheOthersRead) {
  struct Case {
    const char* name;
    // Gets the whole line with its newline and returns what stands in its place. Cutting it in
    // half also drops the newline. The changed byte, at offset 40, lies past the tag and checksum,
    // which take 32 bytes, so it falls among the fields and the checksum has to catch it.
    std::function<std::string(const std::string&)> damage;  // of the line of match b
    bool last;  // torn: the crash came while the last line was written
  } cases[] = {
      {"torn at the end", [](const std::string& line) { return line.substr(0, line.size() / 2); }, true},
      {"one byte changed", [](const std::string& line) { return line.substr(0, 40) + "X" + line.substr(41); }, false},
      {"garbage", [](const std::string&) { return std::string("\x01\xff not a match\n"); }, false},
      {"empty line", [](const std::string&) { return std::string("\n"); }, false},
      // A write cut short by a full disk, and the next match appended after
      // it: the cut one is skipped, the next read whole.
      {"torn, then one appended", [](const std::string& line) { return line.substr(0, line.size() / 2); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InTemporaryDirectory here;
    const std::string first = spoolLine(sample("a", "Ann"));
    const std::string second = spoolLine(sample("b", "Bea"));
    const std::string third = spoolLine(sample("c", "Cid"));
    // The damaged line goes last or in the middle. In the middle, a torn b has no newline and c
    // follows on the same physical line: load must still find where c starts, counting the half of
    // b as the one skipped.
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
  // A directory under the spool's name can't be opened as a file to append to, so append must fail
  // and name the path in its error.
  here.makeDirectory("stats.spool");
  std::string error;
  EXPECT_FALSE(MatchSpool("stats.spool").append(sample("a", "Ann"), error));
  EXPECT_NE(error.find("stats.spool"), std::string::npos);
}

TEST(MatchSpool, WhatARecordLeavesOutTravelsInAFieldOlderLinesDoNotHave) {
  InTemporaryDirectory here;
  MatchRecord full = sample("a", "Ann");
  // Nothing left out: the line is exactly what older servers wrote.
  EXPECT_EQ(spoolLine(full).find("unlisted"), std::string::npos);
  // The fourth value is the round's own number. It differs from the round's place, 2, so that the
  // checks below can tell a stored number from one counted by position.
  full.rounds.push_back({"2027-01-03T12:06:00Z", "Bob", 2, 9});
  // Six different values, so that two fields swapped in writing or reading would show.
  full.unlisted = {7, 70, 14, 3, 120, 6};
  MatchRecord read;
  ASSERT_TRUE(parseSpoolLine(spoolLine(full), read));
  EXPECT_EQ(read.unlisted.players, 7);
  EXPECT_EQ(read.unlisted.kills, 70);
  EXPECT_EQ(read.unlisted.deaths, 14);
  EXPECT_EQ(read.unlisted.captures, 3);
  EXPECT_EQ(read.unlisted.secondsPlayed, 120);
  EXPECT_EQ(read.unlisted.rounds, 6);
  ASSERT_EQ(read.rounds.size(), 2u);
  // This round was given no number, so its place counts: index 0 is round 1. The next has 9 stored
  // and keeps it.
  EXPECT_EQ(roundNumber(read, 0), 1);
  EXPECT_EQ(roundNumber(read, 1), 9);
  EXPECT_EQ(spoolLine(read), spoolLine(full));
  // A line as an older server wrote it reads as every row listed.
  const std::string older = spoolLine(sample("b", "Bea"));
  ASSERT_TRUE(parseSpoolLine(older, read));
  // The record still held the totals of the parse before, so this also shows that parsing an older
  // line clears them.
  EXPECT_FALSE(read.unlisted.any());
  EXPECT_EQ(roundNumber(read, 0), 1);
}

TEST(MatchSpool, RefusedClaimsTravelInAFieldOfTheirOwnAfterWhatARecordLeftOut) {
  MatchRecord match = sample("a", "Ann");
  EXPECT_EQ(spoolLine(match).find("refused"), std::string::npos);  // none: the line as before
  match.players[0].refused = {{"position", 4}, {"shots", 1}};
  // The order matters: the totals set in the second pass stay in the match. The first pass
  // therefore has refused claims without totals, the second has both, and the reader must tell the
  // two kinds of line apart.
  for (const bool unlisted : {false, true}) {
    if (unlisted) match.unlisted = {2, 3, 4, 0, 60, 0};
    MatchRecord read;
    ASSERT_TRUE(parseSpoolLine(spoolLine(match), read)) << unlisted;
    EXPECT_EQ(read.players[0].refused, match.players[0].refused) << unlisted;
    EXPECT_EQ(read.unlisted.players, unlisted ? 2 : 0);
    EXPECT_EQ(spoolLine(read), spoolLine(match));
  }
}

TEST(MatchSpool, TheWinnerAndTheRoundsWonTravelLastAndOlderLinesReadAsNoneSaid) {
  MatchRecord match = sample("a", "Ann");
  // Neither: the line as before.
  EXPECT_EQ(spoolLine(match).find("results"), std::string::npos);
  MatchRecord read;
  ASSERT_TRUE(parseSpoolLine(spoolLine(match), read));
  EXPECT_EQ(read.winner, "");
  EXPECT_EQ(read.players[0].roundsWon, 0);
  // The winner is free text, so its tab and newline need the same escaping as a name.
  match.winner = "draw: Ann\tand\nBob with 3 kills";
  // Just the second player gets rounds won. The first must read back as 0, which shows that the
  // counts stay with their players.
  match.players[1].roundsWon = 4;
  match.players[0].refused = {{"shots", 2}};
  for (const bool unlisted : {false, true}) {
    if (unlisted) match.unlisted = {2, 3, 4, 0, 60, 0};
    ASSERT_TRUE(parseSpoolLine(spoolLine(match), read)) << unlisted;
    EXPECT_EQ(read.winner, match.winner);
    EXPECT_EQ(read.players[0].roundsWon, 0);
    EXPECT_EQ(read.players[1].roundsWon, 4);
    EXPECT_EQ(read.players[0].refused, match.players[0].refused);
    EXPECT_EQ(spoolLine(read), spoolLine(match));
  }
  // A line whose results miss a player's rounds is damaged, whole as it is
  // (its checksum its own).
  const std::string line = spoolLine(match);
  // The fields start after the tag with its space, 15 characters, and the checksum with its space,
  // 16 hex digits and one more: 15 + 17 = 32.
  const size_t payloadAt = std::string("zindle-match-1 ").size() + 17;
  const std::string payload = line.substr(payloadAt, line.size() - payloadAt - 1);
  // Builds a line with a correct checksum around any fields, so that a test can reach the checks
  // that come after it. The sum is the 64-bit FNV-1a hash of the fields alone, and must stay in
  // step with the one spoolLine writes.
  const auto withSum = [](const std::string& fields) {
    uint64_t hash = 14695981039346656037ull;
    for (const char c : fields) {
      // Without the cast, a byte above 0x7f could be a negative char and would flip the upper bits
      // of the hash as well.
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211ull;
    }
    // Sixteen hex digits and the closing null. The zero padding keeps the sum at a fixed width, on
    // which the offset of the fields depends.
    char sum[17];
    std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(hash));
    return "zindle-match-1 " + std::string(sum) + " " + fields + "\n";
  };
  // The untouched fields must parse first. That proves the checksum made here is the right one, so
  // the refusal below comes from the missing field.
  ASSERT_TRUE(parseSpoolLine(withSum(payload), read));
  EXPECT_FALSE(parseSpoolLine(withSum(payload.substr(0, payload.rfind('\t'))), read));
}

TEST(MatchSpool, AMatchAtItsBoundsMakesALineOfAFewHundredKilobytes) {
  MatchRecord m = sample("00000000-0000-4000-8000-000000000001", "Ann");
  m.players.clear();
  m.rounds.clear();
  // Names of 20 characters of four bytes each, the longest a name can be.
  std::string longest;
  for (int i = 0; i < 19; ++i) longest += "\xf0\x9f\x98\x80";
  // The lowest 32-bit value takes 11 characters with its sign, the most such a number can need, so
  // these rows come out as wide as they can.
  for (size_t i = 0; i < kMaxMatchPlayers; ++i) {
    m.players.push_back(
        {longest + std::to_string(i % 10), INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN, INT32_MAX, true});
  }
  for (size_t i = 0; i < kMaxMatchRounds; ++i) {
    // The numbers grow by 1000 a round, as in 1, 1001, 2001, so they differ from the rounds'
    // places and have to be written out.
    m.rounds.push_back({"2027-01-03T12:05:00Z", longest, INT32_MIN, static_cast<int64_t>(i) * 1000 + 1});
  }
  m.unlisted = {INT64_MAX, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX};
  const std::string line = spoolLine(m);
  EXPECT_LT(line.size(), 400u * 1024);
  MatchRecord read;
  ASSERT_TRUE(parseSpoolLine(line, read));
  // A record exactly at the bound must still be accepted. A reader that refused the bound itself
  // would lose the largest matches.
  EXPECT_EQ(read.players.size(), kMaxMatchPlayers);
}

TEST(MatchSpool, AnAppendCutsOffATornEndFirstSoThatItsLineIsReadWhole) {
  InTemporaryDirectory here;
  const std::string first = spoolLine(sample("a", "Ann"));
  // Fifty bytes reach past the tag and checksum into the fields, and hold no newline: that is how
  // an append knows the end is torn.
  const std::string torn = spoolLine(sample("b", "Bea")).substr(0, 50);
  const std::string third = spoolLine(sample("c", "Cid"));
  for (const std::string& before : {first + torn, torn, first}) {
    SCOPED_TRACE(before.size());
    here.write("stats.spool", before);
    std::string error;
    ASSERT_TRUE(MatchSpool("stats.spool").append(sample("c", "Cid"), error)) << error;
    // What must be left of the old content: a whole first line stays, and a torn end goes. For a
    // file that was nothing but the torn piece this is empty, and the new line stands alone.
    const std::string whole = before == first ? first : before.substr(0, before.size() - torn.size());
    EXPECT_EQ(here.read("stats.spool"), whole + third);
  }
}

TEST(MatchSpool, AWriteThatFailsHalfWayIsCutOffAndTheNextAppendStartsALineOfItsOwn) {
  InTemporaryDirectory here;
  MatchSpool spool("stats.spool");
  std::string error;
  ASSERT_TRUE(spool.append(sample("a", "Ann"), error)) << error;
  const std::string first = here.read("stats.spool");
  {
    // Room for half a line more.
    FileSizeLimit full(first.size() + first.size() / 2);
    // Were the limit not in force, the append below would succeed and the test would prove
    // nothing.
    ASSERT_TRUE(full.ok());
    EXPECT_FALSE(spool.append(sample("b", "Bea"), error));
    EXPECT_NE(error.find("stats.spool"), std::string::npos) << error;
    // The failed append itself takes back the part it wrote. The file is already as before,
    // without waiting for the next append to clean up.
    EXPECT_EQ(here.read("stats.spool"), first);
  }
  ASSERT_TRUE(spool.append(sample("c", "Cid"), error)) << error;
  int64_t skipped = -1;
  const std::vector<MatchRecord> loaded = spool.load(skipped);
  EXPECT_EQ(skipped, 0);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1].id, "c");
}

// A checkpoint of the match in play with this player's kills.
MatchRecord checkpointOf(const std::string& id, int64_t kills) {
  MatchRecord m = sample(id, "Ann");
  m.players[0].kills = kills;
  m.endReason = "lost";
  m.endedAt = "2027-01-03T12:0" + std::to_string(kills) + ":00Z";
  m.inProgress = true;
  return m;
}

TEST(MatchSpool, ACheckpointIsALineOfItsOwnTagAndReadsBackAsOne) {
  const MatchRecord checkpoint = checkpointOf("b", 4);
  const std::string line = spoolLine(checkpoint);
  EXPECT_EQ(line.rfind("zindle-checkpoint-1 ", 0), 0u) << line;
  MatchRecord read;
  ASSERT_TRUE(parseSpoolLine(line, read));
  EXPECT_TRUE(read.inProgress);
  EXPECT_EQ(spoolLine(read), line);
  // The same fields under the other tag: a match that ended.
  MatchRecord ended = checkpoint;
  ended.inProgress = false;
  // Past the tag the two lines are equal, checksum included, so the sum doesn't cover the tag. The
  // tag alone tells a checkpoint from a match that ended.
  EXPECT_EQ(spoolLine(ended).substr(std::string("zindle-match-1").size()),
            line.substr(std::string("zindle-checkpoint-1").size()));
  ASSERT_TRUE(parseSpoolLine(spoolLine(ended), read));
  EXPECT_FALSE(read.inProgress);
  // The tag is part of what the line says: a damaged one reads as nothing.
  EXPECT_FALSE(parseSpoolLine("zindle-checkpoint-2" + line.substr(19), read));
}

// Records are matched by id. A match's end wins wherever it stands, even before a checkpoint, and
// otherwise the last checkpoint wins and keeps its own place: c at 1, a, c at 2, b settles as a, c
// with 2 kills, b.
TEST(MatchSpool, ACheckpointIsSupersededByALaterOneOrItsMatchsEndAndOneLeftOverIsTheMatchLost) {
  const MatchRecord a = sample("a", "Ann");
  MatchRecord b = sample("b", "Bea");
  struct Case {
    const char* name;
    std::vector<MatchRecord> lines;
    std::vector<std::string> settled;  // id, end reason, Ann's or Bea's kills
  } cases[] = {
      {"the last checkpoint of a match cut short", {a, checkpointOf("c", 1), checkpointOf("c", 3)},
       {"a minutes 5", "c lost 3"}},
      {"its end after its checkpoints", {checkpointOf("b", 1), a, checkpointOf("b", 2), b}, {"a minutes 5", "b minutes 5"}},
      {"its end before a checkpoint", {b, checkpointOf("b", 2)}, {"b minutes 5"}},
      {"in the place of its last checkpoint", {checkpointOf("c", 1), a, checkpointOf("c", 2), b},
       {"a minutes 5", "c lost 2", "b minutes 5"}},
      {"no checkpoint", {a, b}, {"a minutes 5", "b minutes 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> settled;
    for (const MatchRecord& m : settleCheckpoints(c.lines)) {
      // Whatever comes out is settled: a leftover checkpoint must lose its mark, or it would be
      // written again as a match still in play.
      EXPECT_FALSE(m.inProgress);
      settled.push_back(m.id + " " + m.endReason + " " + std::to_string(m.players[0].kills));
    }
    EXPECT_EQ(settled, c.settled);
  }
}

TEST(MatchSpool, ACheckpointTornByAKillLeavesTheOneBeforeIt) {
  InTemporaryDirectory here;
  const std::string first = spoolLine(sample("a", "Ann"));
  const std::string before = spoolLine(checkpointOf("c", 1));
  const std::string torn = spoolLine(checkpointOf("c", 2));
  for (const bool appendedAfter : {false, true}) {
    SCOPED_TRACE(appendedAfter ? "and a checkpoint appended after it" : "at the end");
    const std::string after = appendedAfter ? spoolLine(checkpointOf("c", 3)) : "";
    // The torn half has no newline, so a checkpoint appended after it shares its line. Load skips
    // the half and still reads the rest.
    here.write("stats.spool", first + before + torn.substr(0, torn.size() / 2) + after);
    int64_t skipped = 0;
    const std::vector<MatchRecord> settled = settleCheckpoints(MatchSpool("stats.spool").load(skipped));
    EXPECT_EQ(skipped, 1);
    ASSERT_EQ(settled.size(), 2u);
    EXPECT_EQ(settled[1].id, "c");
    EXPECT_EQ(settled[1].endReason, "lost");
    // With nothing after the torn checkpoint, the one before it stands, with 1 kill. With a later
    // one appended, that one replaces it, with 3.
    EXPECT_EQ(settled[1].players[0].kills, appendedAfter ? 3 : 1);
  }
}

TEST(BackOff, DoublesFromHalfASecondToHalfAMinuteAndStartsAgainAfterASuccess) {
  BackOff backOff;
  std::vector<int64_t> delays;
  for (int i = 0; i < 9; ++i) delays.push_back(backOff.nextDelayMs());
  // Each call returns the current delay and doubles the next: 500 reaches 16000 at the sixth call.
  // The seventh would be 32000 and is held at 30000, where it stays.
  EXPECT_EQ(delays, (std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  backOff.reset();
  EXPECT_EQ(backOff.nextDelayMs(), 500);
}

}  // namespace
}  // namespace zindle::testing
