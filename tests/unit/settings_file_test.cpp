#include <gtest/gtest.h>

#include "storage/settings_file.h"
#include "test_server.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

CheckMode modeOf(const SettingsFile& file, Claim claim) { return file.fairPlay.mode(claim); }

std::vector<std::string> findings(const SettingsFile& file) {
  std::vector<std::string> texts;
  for (const Finding& finding : file.findings) texts.push_back(formatFinding(finding));
  return texts;
}

TEST(SettingsFile, ReadsKeyValueLinesWithCommentsAndBlanksInAnyLineEnd) {
  const SettingsFile file = parseSettingsFile(
      "# every check enforced\r\n"
      "fairplay = enforce\n"
      "\n"
      "  fairplay.kill_reports   =  watch   # but this one\r"
      "fairplay.binding = off\n"
      "fairplay.max_speed = 12.5\n"
      "fairplay.damage = 60\n"
      "fairplay.weapon.3.damage = 90\n"
      "fairplay.weapon.none.range = 20\n"
      "fairplay.kick_at = 12\n");
  EXPECT_TRUE(file.findings.empty()) << findings(file).front();
  EXPECT_EQ(modeOf(file, Claim::position), CheckMode::enforce);
  EXPECT_EQ(modeOf(file, Claim::killReports), CheckMode::watch);
  EXPECT_EQ(modeOf(file, Claim::binding), CheckMode::off);
  EXPECT_DOUBLE_EQ(file.fairPlay.maxSpeed, 12.5);
  EXPECT_EQ(file.fairPlay.weapon(0).damage, 60);
  EXPECT_EQ(file.fairPlay.weapon(3).damage, 90);
  EXPECT_EQ(file.fairPlay.weapon(-1).range, 20);
  EXPECT_EQ(file.fairPlay.weapon(99).range, 20);  // no such weapon: the row of none
  EXPECT_EQ(file.fairPlay.kickAt, 12);
}

// Without the file, every check watches but the binding, which is enforced.
TEST(SettingsFile, AMissingFileKeepsTheBuiltInSettings) {
  InTemporaryDirectory here;
  const SettingsFile file = readSettingsFile("zindle.conf");
  EXPECT_FALSE(file.exists);
  EXPECT_TRUE(file.findings.empty());
  for (size_t i = 0; i < kClaims; ++i) {
    EXPECT_EQ(file.fairPlay.modes[i], i == static_cast<size_t>(Claim::binding) ? CheckMode::enforce : CheckMode::watch);
  }
}

TEST(SettingsFile, ALineItCannotUseIsAFindingAndTheSettingKeepsItsValue) {
  const struct {
    std::string line;
    std::string finding;
  } cases[] = {
      {"fairplay.position = strict", "zindle.conf:1: fairplay.position must be off, watch or enforce, not \"strict\"; "
                                     "it keeps its value"},
      {"fairplay.max_speed = -3", "zindle.conf:1: fairplay.max_speed must be a number of cells a second from 0.1 to "
                                  "10000, not \"-3\"; it keeps its value"},
      {"fairplay.kick_at = 1e3", "zindle.conf:1: fairplay.kick_at must be a whole number from 0 to 1000000, not "
                                 "\"1e3\"; it keeps its value"},
      {"fairplay.weapon.12.damage = 5", "zindle.conf:1: unknown setting \"fairplay.weapon.12.damage\""},
      {"fairplay.colour = red", "zindle.conf:1: unknown setting \"fairplay.colour\""},
      {"just words", "zindle.conf:1: \"just words\" is no \"key = value\""},
      {std::string(300, 'k') + " = 1", "zindle.conf:1: unknown setting \"" + std::string(200, 'k') + "...\""},
  };
  for (const auto& c : cases) {
    const SettingsFile file = parseSettingsFile(c.line);
    EXPECT_EQ(findings(file), std::vector<std::string>{c.finding}) << c.line;
    EXPECT_EQ(file.fairPlay.modes, FairPlaySettings{}.modes) << c.line;
    EXPECT_EQ(file.fairPlay.kickAt, FairPlaySettings{}.kickAt) << c.line;
    EXPECT_DOUBLE_EQ(file.fairPlay.maxSpeed, FairPlaySettings{}.maxSpeed) << c.line;
  }
}

// At start-up and on SIGHUP: what the file says is in force, and the log
// says what; a file that can no longer be read leaves things as they are.
TEST(SettingsFile, LoadingPutsTheFileInForceAndSaysSo) {
  InTemporaryDirectory here;
  TestServer test;
  here.write("zindle.conf", "fairplay = enforce\nfairplay.typo = 1\n");
  loadSettingsFile(test.server, "zindle.conf");
  EXPECT_EQ(test.server.fairPlay.mode(Claim::shots), CheckMode::enforce);
  EXPECT_EQ(test.consoleTexts(),
            (std::vector<std::string>{"zindle.conf:2: unknown setting \"fairplay.typo\"",
                                      "Fair play: position enforce, shots enforce, immunity enforce, health enforce, "
                                      "respawn enforce, kill_reports enforce, flag enforce, pickups enforce, binding "
                                      "enforce, names enforce"}));
  here.write("zindle.conf", std::string(17 * 1024 * 1024, '#'));
  loadSettingsFile(test.server, "zindle.conf");
  EXPECT_EQ(test.server.fairPlay.mode(Claim::shots), CheckMode::enforce);
}

// The options and variables win over the file at every reading of it (at
// start-up and on SIGHUP), and each is said.
TEST(SettingsFile, OptionsAndVariablesWinOverTheFileAtEveryReading) {
  InTemporaryDirectory here;
  TestServer test;
  test.server.state.settingOverrides = {{"fairplay.max_speed", "15", "--fairplay.max-speed", true},
                                        {"fairplay.max_speed", "9", "ZINDLE_FAIRPLAY_MAX_SPEED", false},
                                        {"fairplay.kick_at", "many", "ZINDLE_FAIRPLAY_KICK_AT", false},
                                        {"fairplay.position", "off", "ZINDLE_FAIRPLAY_POSITION", false}};
  here.write("zindle.conf", "fairplay = enforce\nfairplay.max_speed = 12\nfairplay.kick_at = 7\n");
  const std::vector<std::string> said = {
      "ZINDLE_FAIRPLAY_KICK_AT: fairplay.kick_at must be a whole number from 0 to 1000000, not \"many\"; it keeps "
      "its value",
      "fairplay.max_speed set to 9 by ZINDLE_FAIRPLAY_MAX_SPEED",
      "fairplay.position set to off by ZINDLE_FAIRPLAY_POSITION",
      "fairplay.max_speed set to 15 by --fairplay.max-speed",
      "Fair play: position off, shots enforce, immunity enforce, health enforce, respawn enforce, kill_reports "
      "enforce, flag enforce, pickups enforce, binding enforce, names enforce"};
  loadSettingsFile(test.server, "zindle.conf");
  EXPECT_EQ(test.consoleTexts(), said);
  EXPECT_DOUBLE_EQ(test.server.fairPlay.maxSpeed, 15);
  EXPECT_EQ(test.server.fairPlay.kickAt, 7);
  // The operator edits the file and sends SIGHUP: the file's other values
  // change, the given ones still win.
  here.write("zindle.conf", "fairplay = watch\nfairplay.max_speed = 30\nfairplay.kick_at = 8\n");
  test.console.lines.clear();
  loadSettingsFile(test.server, "zindle.conf");
  EXPECT_DOUBLE_EQ(test.server.fairPlay.maxSpeed, 15);
  EXPECT_EQ(test.server.fairPlay.kickAt, 8);
  EXPECT_EQ(test.server.fairPlay.mode(Claim::position), CheckMode::off);
  EXPECT_EQ(test.server.fairPlay.mode(Claim::shots), CheckMode::watch);
  // A file that can no longer be read leaves what is in force, the given
  // values still over it.
  here.write("zindle.conf", std::string(17 * 1024 * 1024, '#'));
  loadSettingsFile(test.server, "zindle.conf");
  EXPECT_EQ(test.server.fairPlay.kickAt, 8);
  EXPECT_DOUBLE_EQ(test.server.fairPlay.maxSpeed, 15);
}

// Without the file a given key is put over the built-in values, and said.
TEST(SettingsFile, WithoutTheFileAGivenKeyIsStillPutInForceAndSaid) {
  InTemporaryDirectory here;
  TestServer test;
  test.server.state.settingOverrides = {{"fairplay", "enforce", "ZINDLE_FAIRPLAY", false}};
  loadSettingsFile(test.server, "zindle.conf");
  EXPECT_EQ(test.server.fairPlay.mode(Claim::respawn), CheckMode::enforce);
  ASSERT_EQ(test.consoleTexts().size(), 2u);
  EXPECT_EQ(test.consoleTexts()[0], "fairplay set to enforce by ZINDLE_FAIRPLAY");
  // And without anything, nothing is said, as ever.
  TestServer plain;
  loadSettingsFile(plain.server, "zindle.conf");
  EXPECT_TRUE(plain.consoleTexts().empty());
}

// The chat commands and votes: off without the file; each key read by its
// own rule, a refused value a finding; an option wins, and the log says
// what is in force while they are on, and once when they go off.
TEST(SettingsFile, ChatCommandsAndVotesAreReadLikeEveryOtherKey) {
  InTemporaryDirectory here;
  TestServer test;
  EXPECT_FALSE(test.server.chatCommands.enabled);
  here.write("zindle.conf",
             "chat_commands = on\nvotes.kick = off\nvotes.min_yes_percent = 60\nvotes.duration_ms = 10\n"
             "votes.map = yes\nvotes.kick_ban_ms = 0\n");
  test.server.state.settingOverrides = {{"votes.cooldown_ms", "5000", "--votes.cooldown-ms", true}};
  loadSettingsFile(test.server, "zindle.conf");
  const ChatCommandSettings& settings = test.server.chatCommands;
  EXPECT_TRUE(settings.enabled);
  EXPECT_FALSE(settings.allows(VoteKind::kick));
  EXPECT_TRUE(settings.allows(VoteKind::map));
  EXPECT_EQ(settings.minYesPercent, 60);
  EXPECT_EQ(settings.voteDurationMs, 30000);
  EXPECT_EQ(settings.callerCooldownMs, 5000);
  EXPECT_EQ(settings.kickBanMs, 0);
  EXPECT_EQ(test.consoleTexts(),
            (std::vector<std::string>{
                "zindle.conf:4: votes.duration_ms must be a whole number from 5000 to 600000, not \"10\"; it keeps "
                "its value",
                "zindle.conf:5: votes.map must be on or off, not \"yes\"; it keeps its value",
                "votes.cooldown_ms set to 5000 by --votes.cooldown-ms",
                "Fair play: position watch, shots watch, immunity watch, health watch, respawn watch, kill_reports "
                "watch, flag watch, pickups watch, binding enforce, names watch",
                "Chat commands: on, votes map, next"}));
  here.write("zindle.conf", "chat_commands = off\n");
  test.console.lines.clear();
  loadSettingsFile(test.server, "zindle.conf");
  EXPECT_FALSE(test.server.chatCommands.enabled);
  EXPECT_EQ(test.consoleTexts().back(), "Chat commands: off");
}

// A weapon's number may have leading zeros, as the file always allowed.
TEST(SettingsFile, AWeaponNumberWithLeadingZerosStillNamesTheWeapon) {
  const SettingsFile file = parseSettingsFile("fairplay.weapon.03.damage = 90\n");
  EXPECT_TRUE(file.findings.empty());
  EXPECT_EQ(file.fairPlay.weapon(3).damage, 90);
  EXPECT_EQ(file.lines.at("fairplay.weapon.3.damage"), 1);
}

}  // namespace
}  // namespace zindle::testing
