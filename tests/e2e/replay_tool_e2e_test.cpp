// zindle-replay on files made here: the summary's numbers, one event a line,
// and the check's verdicts and exit codes on whole, cut and foreign files.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "e2e_harness.h"
#include "json_check.h"
#include "replay_maker.h"
#include "replay_sample.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

// Runs the tool with the test's directory as its working directory, so the arguments can name
// files just as dir.write() named them.
ToolRun replayTool(const TempDirectory& dir, const std::vector<std::string>& arguments) {
  return runTool(ZINDLE_REPLAY_BINARY, arguments, dir.path());
}

// A newline at the end of the text adds no empty last line, and empty text gives no lines, so the
// size can be compared with a count of records.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Two minutes and five seconds, so that kills fall in three minutes.
const SampleMatch& match() {
  // Made on the first call and then shared by the tests that need a whole match, so file bytes and
  // expected numbers come from the same sample.
  static const SampleMatch sample = sampleMatch(125);
  return sample;
}

TEST(ReplayToolEndToEnd, TheSummaryGivesTheMatchItsPlayersTheirScoresAndTheKillsByMinute) {
  TempDirectory dir;
  dir.write("match.zrp", match().bytes);
  const ToolRun run = replayTool(dir, {"summary", "match.zrp"});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_EQ(run.errors, "");
  std::string expected =
      "map: yard\n"
      "mode: deathmatch\n"
      "match: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
      "start: 2027-01-03T21:00:00Z\n"
      "duration: 2:05 (125000 ms)\n"
      "players: 4\n"
      "  Ann, team 0\n"
      "  Bobby, team 1\n"
      "  Cy, team 0, left at 0:20\n"
      "  Dee, team 1, joined at 0:12\n"
      "scores at the end:\n";
  // The expected lines follow the sample's own order of scores, and a player who left keeps a
  // line, marked "(left)".
  for (const SampleScore& score : match().scores) {
    expected += "  " + score.name + (score.left ? " (left)" : "") + ": " + std::to_string(score.kills) + " kills, " +
                std::to_string(score.deaths) + " deaths, " + std::to_string(score.captures) + " captures\n";
  }
  expected += "kills over time (deaths in each minute):\n";
  // The loop below uses each minute as an index into three labels, so a sample of another length
  // must stop here. 125 s touch the minutes 0, 1 and 2, the last for only 5 s.
  ASSERT_EQ(match().killsPerMinute.size(), 3u);
  const char* const minutes[] = {"0:00-1:00", "1:00-2:00", "2:00-3:00"};
  for (const auto& [minute, kills] : match().killsPerMinute) {
    expected += std::string("  ") + minutes[minute] + ": " + std::to_string(kills) + "\n";
  }
  // The whole output is compared, so an extra line or section in the summary of a plain match
  // fails too.
  EXPECT_EQ(run.output, expected);
  // The tally the lines come from is not all zeros.
  EXPECT_EQ(match().scores[0].captures, 1);
  EXPECT_GT(match().scores[2].deaths + match().scores[2].kills, 0);
}

TEST(ReplayToolEndToEnd, EventsAreTheHeaderThenOneStrictJsonObjectPerRecord) {
  TempDirectory dir;
  dir.write("match.zrp", match().bytes);
  const ToolRun run = replayTool(dir, {"events", "match.zrp"});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  size_t records = 0;
  for (const auto& block : match().blocks) records += block.size();
  const std::vector<std::string> lines = linesOf(run.output);
  // The header is a line of its own but is not among the records of the blocks, hence the one
  // more. This has to stop the test on a mismatch, since lines are picked by index below.
  ASSERT_EQ(lines.size(), records + 1);
  // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
  // the header is left open.
  EXPECT_EQ(lines[0].rfind(R"({"t":0,"type":"header","format":1,)", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], R"({"t":0,"type":"join","slot":1,"name":"Ann","team":0})");
  EXPECT_EQ(lines.back(), R"({"t":125000,"type":"end","reason":"minutes"})");
  for (const std::string& line : lines) EXPECT_TRUE(isStrictJson(line)) << line;
}

TEST(ReplayToolEndToEnd, CheckAndTheOthersSayWhereAFileBreaksWithTheirExitCodes) {
  TempDirectory dir;
  dir.write("match.zrp", match().bytes);
  // The cut falls 30 bytes into the third block, which leaves the two before it whole. In
  // headless.zrp 20 bytes leave only 12 after offset 8, where the first block starts, too few even
  // for its frame, so the two files give different messages.
  const size_t third = match().blockStarts[2];
  dir.write("cut.zrp", match().bytes.substr(0, third + 30));
  dir.write("foreign.zrp", "GIF89a not a replay");
  dir.write("headless.zrp", match().bytes.substr(0, 20));
  // Sparse: larger than the tool reads, with no bytes on the disk.
  dir.write("huge.zrp", "");
  // One byte over the limit: 2 << 30 is 2147483648. The 64-bit operand matters, as the shift would
  // overflow an int. resize_file needs an existing file, so the empty one is written first.
  std::filesystem::resize_file(dir.file("huge.zrp"), (uint64_t{2} << 30) + 1);

  size_t records = 0;
  for (const auto& block : match().blocks) records += block.size();
  // check prints this verdict on standard output, while summary and events put it on standard
  // error after the file's name and still exit with 0, having read the header.
  const std::string cutAt = "bad block at offset " + std::to_string(third) + ": the file ends inside a block";
  // Exit code 1 stands for a file that was read but is damaged or no replay, 2 for a file that
  // could not be taken at all or a wrong command line.
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
    // Compared as a prefix, so an empty string here accepts any output.
    std::string output;  // its first line
    std::string errors;  // found in standard error
  } cases[] = {
      {{"check", "match.zrp"},
       0,
       "whole: " + std::to_string(match().blocks.size() + 1) + " blocks, " + std::to_string(records) + " records",
       ""},
      {{"check", "cut.zrp"}, 1, cutAt, ""},
      {{"check", "foreign.zrp"}, 1, "bad block at offset 0: not a replay file", ""},
      {{"check", "headless.zrp"}, 1, "bad block at offset 8: the file ends inside a block's frame", ""},
      {{"summary", "cut.zrp"}, 0, "map: yard", "cut.zrp: reading stopped: " + cutAt},
      {{"events", "cut.zrp"}, 0, R"({"t":0,"type":"header",)", "cut.zrp: reading stopped: " + cutAt},
      {{"summary", "foreign.zrp"}, 1, "", "foreign.zrp: no replay header"},
      {{"events", "headless.zrp"}, 1, "", "headless.zrp: no replay header"},
      {{"check", "missing.zrp"}, 2, "", "missing.zrp: not found"},
      {{"summary", "huge.zrp"}, 2, "", "huge.zrp: too large (the limit is 2 GiB)"},
      {{"check"}, 2, "", "Usage: zindle-replay"},
      {{"play", "match.zrp"}, 2, "", "unknown command play"},
  };
  for (const auto& c : cases) {
    const ToolRun run = replayTool(dir, c.arguments);
    const std::string what = c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : "");
    EXPECT_EQ(run.exitCode, c.exitCode) << what << ": " << run.errors;
    const std::vector<std::string> lines = linesOf(run.output);
    EXPECT_EQ(lines.empty() ? "" : lines[0].substr(0, c.output.size()), c.output) << what;
    EXPECT_NE(run.errors.find(c.errors), std::string::npos) << what << ": " << run.errors;
    // An empty string is found in any text, so the search above proves nothing for these cases and
    // silence needs its own comparison.
    if (c.errors.empty()) {
      EXPECT_EQ(run.errors, "") << what;
    }
  }
  // The cut file's events are the records before the cut only: two blocks' worth.
  const ToolRun events = replayTool(dir, {"events", "cut.zrp"});
  // The one more is the header's line. The 30 bytes left of the third block give no event.
  EXPECT_EQ(linesOf(events.output).size(), match().blocks[0].size() + match().blocks[1].size() + 1);
}

// A match in which the server refused claims of Bob's and watched one of
// Ann's, and a flood's worth was left out: the summary says each player's
// by check with the first one's evidence, and how many were left out.
TEST(ReplayToolEndToEnd, TheSummaryListsEachPlayersRefusedClaimsByCheckWithTheirEvidence) {
  ReplayMaker maker("0a1b2c3d-0000-4000-8000-000000000040", "Arena", "");
  maker.keyframe(0, {}).join(100, 1, "Ann").join(100, 2, "Bob");
  // The flag tells refused (true) from watched (false). The summary drops the fraction of a
  // second, so 2500 ms appears as 0:02.
  maker.refusal(2500, 2, "kill_reports", true, "reported the death of Ann, who is alive");
  // The three position claims share one line: 2 refused, 1 watched, with the evidence of this
  // earliest one only.
  maker.refusal(3000, 2, "position", true, "moved 38.0 cells in 0.02 s (limit 12 cells/s)");
  maker.refusal(3100, 2, "position", false, "moved into a wall at 29.5,10.5");
  maker.refusal(3200, 2, "position", true, "moved outside the map to -50.0,-50.0");
  // The escape byte must come out as a question mark, so that text from a file cannot control the
  // terminal; the printable "[2J" after it stays.
  maker.refusal(4000, 1, "health", false, std::string("healed without picking up health \x1b[2J"));
  // The summary adds up both records: 3 + 2 = 5 actions, and 120 claims from the first alone, as
  // the second carries none.
  maker.dropped(5000, 2, 3, 120).dropped(6000, 2, 2);
  const std::string bytes = maker.end(65000, 2).block().bytes();
  TempDirectory dir;
  dir.write("refused.zrp", bytes);
  const ToolRun run = replayTool(dir, {"summary", "refused.zrp"});
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  const std::string dropped =
      "dropped: 5 shots, pick-ups and flag actions past their players' budget (a flood) are not in the file\n"
      "dropped: 120 refused or watched claims past their players' budget (a flood) are not in the file\n";
  EXPECT_NE(run.output.find(dropped), std::string::npos) << run.output;
  const std::string claims =
      "refused and watched claims (fair play):\n"
      "  Ann:\n"
      "    health: 1 watched; the first at 0:04: healed without picking up health ?[2J\n"
      "  Bob:\n"
      "    kill_reports: 1 refused; the first at 0:02: reported the death of Ann, who is alive\n"
      "    position: 2 refused, 1 watched; the first at 0:03: moved 38.0 cells in 0.02 s (limit 12 cells/s)\n";
  // The claims must be the last thing in the summary. The min keeps the start from wrapping below
  // zero when the output is shorter than the expected text, where substr would throw.
  EXPECT_EQ(run.output.substr(run.output.size() - std::min(run.output.size(), claims.size())), claims)
      << run.output;
  // Without refusals, nothing of them is said (the summary of the sample
  // match above is exactly what it was).
  TempDirectory other;
  other.write("match.zrp", match().bytes);
  const ToolRun none = replayTool(other, {"summary", "match.zrp"});
  // The word stands both in the section's heading and in the line on dropped claims, so one search
  // covers the two.
  EXPECT_EQ(none.output.find("claims"), std::string::npos) << none.output;
  // The events carry them for the viewer and for scripts.
  const ToolRun events = replayTool(dir, {"events", "refused.zrp"});
  EXPECT_NE(events.output.find(R"({"t":2500,"type":"refusal","slot":2,"check":"kill_reports","refused":1,)"
                               R"("evidence":"reported the death of Ann, who is alive"})"),
            std::string::npos)
      << events.output;
  EXPECT_NE(events.output.find(R"({"t":6000,"type":"dropped","slot":2,"count":2,"refusals":0})"), std::string::npos);
}

// limits reads every file it is given, says which it cannot and skips them,
// and uses what a damaged one holds before the damage.
TEST(ReplayToolEndToEnd, LimitsSkipsWhatItCannotReadAndSaysSo) {
  ReplayMaker maker("0a1b2c3d-0000-4000-8000-000000000041", "Arena", "");
  // Positions are in thousandths of a cell. The step from -1,-1 to 5500,5500 within 100 ms would
  // be about 55 cells/s on each axis if it counted as walking; the 2.00 expected below shows that
  // it must not.
  maker.keyframe(0, {}).join(100, 1, "Ann").move(100, 1, -1, -1).life(100, 1, 100, 0).move(200, 1, 5500, 5500);
  // Each step adds 100 thousandths in 50 ms. The first, at 250 ms, goes to 5600 and so carries on
  // from 5500 at 200 ms without a jump.
  for (int64_t t = 250; t <= 2200; t += 50) maker.move(t, 1, 5500 + (t - 200) * 2, 5500);  // 2 cells/s
  // The walk's block is closed before the end record gets its own, so cutting 10 bytes off the
  // file damages only the last block and cut.zrp still holds the whole walk.
  const std::string bytes = maker.block().end(2300, 1).block().bytes();
  TempDirectory dir;
  dir.write("walk.zrp", bytes);
  dir.write("foreign.zrp", "GIF89a not a replay");
  dir.write("empty.zrp", "");
  dir.write("cut.zrp", bytes.substr(0, bytes.size() - 10));
  std::filesystem::create_directories(dir.file("folder.zrp"));

  // An unreadable file comes first and others lie between the good ones, so stopping at a failure
  // would show in the counts.
  const ToolRun run = replayTool(dir, {"limits", "foreign.zrp", "walk.zrp", "missing.zrp", "empty.zrp", "cut.zrp",
                                       "folder.zrp"});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  // walk.zrp and cut.zrp count, and Ann is counted once in each.
  EXPECT_NE(run.output.find("# From 2 replays: 2 players joined"), std::string::npos) << run.output;
  // The space after the number keeps a longer one, such as 3.05, from matching.
  EXPECT_NE(run.output.find("fairplay.max_speed = 3.0 "), std::string::npos) << run.output;
  // Both replays hold the same walk; the one named first on the command line is given as the
  // source.
  EXPECT_NE(run.output.find("# 2.00 cells/s: Ann at 0:00 in walk.zrp"), std::string::npos) << run.output;
  // A folder reads as not found, as everywhere the server reads a file.
  for (const char* said : {"foreign.zrp: no replay header", "missing.zrp: not found", "empty.zrp: no replay header",
                           "cut.zrp: reading stopped", "folder.zrp: not found"}) {
    EXPECT_NE(run.errors.find(said), std::string::npos) << said << "\n" << run.errors;
  }
  const struct {
    std::vector<std::string> arguments;
    int exitCode;
    std::string errors;
  } cases[] = {
      {{"limits"}, 2, "Usage: zindle-replay"},
      {{"limits", "foreign.zrp", "missing.zrp"}, 1, "no replay could be read"},
      {{"limit", "walk.zrp"}, 2, "unknown command limit"},
  };
  for (const auto& c : cases) {
    const ToolRun bad = replayTool(dir, c.arguments);
    EXPECT_EQ(bad.exitCode, c.exitCode) << c.arguments.size() << ": " << bad.errors;
    // A failed run leaves standard output empty, so no limits can be taken from it by mistake.
    EXPECT_EQ(bad.output, "");
    EXPECT_NE(bad.errors.find(c.errors), std::string::npos) << bad.errors;
  }
  // Help that was asked for goes to standard output with exit code 0, unlike the usage text after
  // a wrong command line.
  const ToolRun help = replayTool(dir, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("limits FILE..."), std::string::npos) << help.output;
}

}  // namespace
}  // namespace zindle::testing
