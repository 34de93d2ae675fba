// Settings given by options and environment variables: their names by rule,
// the values the files' rules refuse, and which of file, variable and
// option is in force.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "storage/setting_overrides.h"

namespace zindle::testing {
namespace {

// Checks how settings given on the command line or in the environment are named, refused and
// ranked against the values of config.dat and zindle.conf. The naming functions are tried on keys
// and their whole table is compared with the reference document, then settingRefusal is tried on
// single values. The precedence tests follow the full path: given overrides go into
// overridesInForce, which keeps those of one file and turns refused ones into findings, and the
// rest go with the file's contents into effectiveConfiguration or effectiveFairPlay, whose
// formatted lines name the source of each value.
SettingOverride option(const std::string& key, const std::string& value) {
  return {key, value, optionNameOf(key), true};
}
// The false ranks this below an option of the same key, wherever it stands in the list. The third
// field is the name that findings and "(from ...)" show, so it has to follow the rule for
// variables.
SettingOverride variable(const std::string& key, const std::string& value) {
  return {key, value, variableNameOf(key), false};
}

// An option keeps the dots and turns underscores into dashes; a variable is in capitals with both
// dots and underscores as underscores. So fairplay.max_speed gives --fairplay.max-speed and
// ZINDLE_FAIRPLAY_MAX_SPEED.
TEST(SettingNames, OptionsAndVariablesAreNamedByRuleFromTheKey) {
  const struct {
    const char* key;
    const char* option;
    const char* variable;
  } cases[] = {
      {"name", "--name", "ZINDLE_NAME"},
      {"max_players", "--max-players", "ZINDLE_MAX_PLAYERS"},
      {"fairplay", "--fairplay", "ZINDLE_FAIRPLAY"},
      {"fairplay.max_speed", "--fairplay.max-speed", "ZINDLE_FAIRPLAY_MAX_SPEED"},
      {"fairplay.kill_reports", "--fairplay.kill-reports", "ZINDLE_FAIRPLAY_KILL_REPORTS"},
      {"fairplay.weapon.none.fire_interval_ms", "--fairplay.weapon.none.fire-interval-ms",
       "ZINDLE_FAIRPLAY_WEAPON_NONE_FIRE_INTERVAL_MS"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(optionNameOf(c.key), c.option);
    EXPECT_EQ(variableNameOf(c.key), c.variable);
    // An option can be turned back into its key because dots and dashes stay apart. A variable's
    // spelling has lost that difference.
    EXPECT_EQ(settingKeyOfOption(c.option), std::optional<std::string>(c.key)) << c.option;
  }
  // One spelling, and only settings: the password has no option.
  for (const char* none : {"--max_players", "--fairplay.max_speed", "--password", "--fairplay.colour",
                           "--fairplay.weapon.12.damage", "--fairplay.weapon.03.damage", "-name", "name"}) {
    // Weapon 12 is past the last numbered weapon, and 03 is refused here although a line of
    // zindle.conf may write it so. The last two lack one or both of the leading dashes.
    EXPECT_EQ(settingKeyOfOption(none), std::nullopt) << none;
  }
}

TEST(SettingNames, EveryLineButThePasswordAndEveryKeyHasItsOwnOptionAndVariable) {
  const std::vector<SettingName> names = settingNames();
  // config.dat's lines in order, the password without names.
  for (int64_t line = 1; line <= 17; ++line) {
    // Stops at the first row out of place, since the two checks below would then judge the wrong
    // setting.
    ASSERT_EQ(names[static_cast<size_t>(line - 1)].configLine, line);
    EXPECT_EQ(names[static_cast<size_t>(line - 1)].option.empty(), line == 13) << line;
    EXPECT_EQ(names[static_cast<size_t>(line - 1)].variable.empty(), line == 13) << line;
  }
  EXPECT_EQ(names[12].key, "password");
  // Every key of zindle.conf, weapons once with N.
  std::set<std::string> keys;
  for (const SettingName& name : names) keys.insert(name.key);
  for (const std::string& key : settingsFileKeys()) {
    // rfind with position 0 matches at the start of the key or not at all, so this is a test for
    // the prefix.
    const bool weapon = key.rfind("fairplay.weapon.", 0) == 0;
    // The prefix is 16 characters long, so the search from there finds the dot after the weapon's
    // number or "none". fairplay.weapon.3.damage keeps ".damage" and is looked up as
    // fairplay.weapon.N.damage.
    EXPECT_EQ(keys.count(weapon ? "fairplay.weapon.N" + key.substr(key.find('.', 16)) : key), 1u) << key;
  }
  // No two settings share a variable: every one is read.
  std::set<std::string> variables;
  for (const auto& [name, key] : settingVariables()) {
    // insert gives false for a name already there. Keys that differ only in a dot against an
    // underscore would collide here.
    EXPECT_TRUE(variables.insert(name).second) << name;
    EXPECT_EQ(name, variableNameOf(key));
  }
  // The 16 are config.dat's 17 lines less the password. Unlike the table of names, the variables
  // count each weapon by itself, so the keys of zindle.conf are added in full.
  EXPECT_EQ(variables.size(), 16 + settingsFileKeys().size());
}

// The reference's table is the code's: every row, in order, with its option
// and variable.
TEST(SettingNames, TheReferenceTableListsExactlyTheCodesTable) {
  // The path starts from the source directory given at build time, so the test finds the document
  // from whatever directory it runs in.
  std::ifstream file(std::string(ZINDLE_SOURCE_DIR) + "/docs/REFERENCE.md");
  ASSERT_TRUE(file) << "docs/REFERENCE.md";
  std::string line;
  // Ends at the heading or at the end of the file. In the second case getline leaves the stream
  // failed, which the assertion below turns into a clear message.
  while (std::getline(file, line) && line != "### Settings by option and environment variable") {
  }
  ASSERT_TRUE(file) << "no section \"Settings by option and environment variable\"";
  // If no table follows, the reads below get nothing, the documented list stays empty and the
  // final comparison fails.
  while (std::getline(file, line) && line.rfind("| setting |", 0) != 0) {
  }
  std::getline(file, line);  // |---|...
  const auto unquoted = [](std::string cell) {
    cell = cell.substr(cell.find_first_not_of(' '), cell.find_last_not_of(' ') - cell.find_first_not_of(' ') + 1);
    if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') cell = cell.substr(1, cell.size() - 2);
    return cell;
  };
  std::vector<std::string> documented;
  // The first line that does not begin with a bar ends the table.
  while (std::getline(file, line) && line.rfind("|", 0) == 0) {
    std::vector<std::string> cells;
    // Without dropping the leading bar the first cell would be empty and every column would move
    // by one. The closing bar adds no cell, because getline fails when nothing is left to read.
    std::stringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(unquoted(cell));
    // Columns after the fourth may hold anything; they are not compared.
    ASSERT_GE(cells.size(), 4u) << line;
    documented.push_back(cells[0] + " " + cells[1] + " " + cells[2] + " " + cells[3]);
  }
  std::vector<std::string> coded;
  for (const SettingName& name : settingNames()) {
    // A config line of 0 marks a key of zindle.conf.
    const std::string where =
        name.configLine != 0 ? "`config.dat` line " + std::to_string(name.configLine) : std::string("`zindle.conf`");
    coded.push_back(name.key + " " + unquoted(where) + " " + (name.option.empty() ? "none" : name.option + "=") +
                    " " + (name.variable.empty() ? "none" : name.variable));
  }
  // Compares in order, so a row that is missing, added or moved in either table fails.
  EXPECT_EQ(documented, coded);
}

// The form is checked before the range: "$4" is told it is no number, 7 that it is not 1 to 4.
// Numbers of config.dat may have a sign but no spaces, and nine digits at most, so -999999999 is
// taken and 1000000000 is not. Values of zindle.conf may have spaces around them, as " 12.5 "
// shows.
TEST(SettingRefusal, ValuesAreHeldToTheFilesRulesInTheirWords) {
  const struct {
    const char* key;
    std::string value;
    std::string refusal;  // empty: taken
  } cases[] = {
      {"name", "  Friday  Arena ", ""},
      {"name", "", ""},
      {"motd", "two\nlines", "message of the day holds a line break, which no line of the file can"},
      {"name", "cr\rhere", "server name holds a line break, which no line of the file can"},
      {"mode", "4", ""},
      {"mode", "7", "game mode 7 is not 1 to 4"},
      {"mode", "0", "game mode 0 is not 1 to 4"},
      {"mode", "$4", "game mode: \"$4\" is not a decimal whole number of at most nine digits"},
      {"mode", " 4", "game mode: \" 4\" is not a decimal whole number of at most nine digits"},
      {"mode", "", "game mode: \"\" is not a decimal whole number of at most nine digits"},
      {"echo", "2", "echo 2 is neither 0 nor 1"},
      {"port", "65535", ""},
      {"port", "0", "port 0 is not 1 to 65535"},
      {"max_players", "100", ""},
      {"max_players", "101", "max players 101 is not 1 to 100"},
      {"frags_till_map_change", "-999999999", ""},
      {"frags_till_map_change", "1000000000",
       "frags till map change: \"1000000000\" is not a decimal whole number of at most nine digits"},
      {"time_till_map_change", "-1", "time till map change -1 is negative"},
      {"camping_interval", "+30", ""},
      {"logging", "1x", "logging: \"1x\" is not a decimal whole number of at most nine digits"},
      {"fairplay.max_speed", " 12.5 ", ""},
      {"fairplay", "enforce", ""},
      {"fairplay", "strict", "fairplay must be off, watch or enforce, not \"strict\""},
      {"fairplay.kick_at", "1e3", "fairplay.kick_at must be a whole number from 0 to 1000000, not \"1e3\""},
      {"fairplay.weapon.none.range", "0", "fairplay.weapon.none.range must be a whole number from 1 to 100000, not "
                                          "\"0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(settingRefusal(c.key, c.value), c.refusal) << c.key << "=" << c.value;
}

// config.dat's settings: the option over the variable over the file, each
// said with where it came from.
TEST(SettingPrecedence, AnOptionWinsOverAVariableWhichWinsOverTheFile) {
  // One entry for each line of config.dat. The sixth, 8, is the file's max_players, and the
  // thirteenth is the password, which must not come out again.
  const std::vector<Text> lines = {U"File Name", U"Hello", U"1", U"1", U"6789", U"8", U"10", U"30", U"0",
                                   U"0",         U"1",     U"1", U"pw", U"1",  U"20",  U"5", U"0"};
  const struct {
    // The same pair is given in both orders because the layer decides, not the place in the list.
    // Within one layer the later one wins, so 16 followed by 2 gives 2.
    std::vector<SettingOverride> given;
    std::string shown;  // the line of max_players
  } cases[] = {
      {{}, "max_players = 8 (from config.dat:6)"},
      {{variable("max_players", "12")}, "max_players = 12 (from ZINDLE_MAX_PLAYERS)"},
      {{option("max_players", "16")}, "max_players = 16 (from --max-players)"},
      {{option("max_players", "16"), variable("max_players", "12")}, "max_players = 16 (from --max-players)"},
      {{variable("max_players", "12"), option("max_players", "16")}, "max_players = 16 (from --max-players)"},
      // The last of two options, as for any option.
      {{option("max_players", "16"), option("max_players", "2")}, "max_players = 2 (from --max-players)"},
      // A refused variable leaves the file's value.
      {{variable("max_players", "500")}, "max_players = 8 (from config.dat:6)"},
      {{variable("max_players", "500"), option("max_players", "3")}, "max_players = 3 (from --max-players)"},
      // Another setting changes nothing here.
      {{option("mode", "4")}, "max_players = 8 (from config.dat:6)"},
  };
  for (const auto& c : cases) {
    std::vector<Finding> findings;
    // The findings are not looked at here, as the cases with 500 are meant to produce one.
    const std::vector<SettingOverride> inForce = overridesInForce(c.given, SettingsOf::configuration, findings);
    const std::vector<EffectiveSetting> effective = effectiveConfiguration("config.dat", lines, inForce);
    ASSERT_EQ(effective.size(), 16u);  // every line but the password
    EXPECT_EQ(formatEffectiveSetting(effective[5]), c.shown);
    for (const EffectiveSetting& setting : effective) EXPECT_NE(setting.key, "password");
  }
}

TEST(SettingPrecedence, ARefusedVariableIsAFindingAndOtherFilesKeysAreNotThisFilesBusiness) {
  std::vector<Finding> findings;
  // One refused and one good setting for each of the two files, so each call below has to give
  // exactly one finding and one override.
  const std::vector<SettingOverride> given = {variable("mode", "7"), variable("fairplay.kick_at", "x"),
                                              option("fairplay.tell_at", "5"), variable("echo", "0")};
  const std::vector<SettingOverride> configuration = overridesInForce(given, SettingsOf::configuration, findings);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(formatFinding(findings[0]), "ZINDLE_MODE: game mode 7 is not 1 to 4; it keeps its value");
  ASSERT_EQ(configuration.size(), 1u);
  EXPECT_EQ(configuration[0].key, "echo");
  // Emptied so that the count below is that of the second call alone.
  findings.clear();
  const std::vector<SettingOverride> settingsFile = overridesInForce(given, SettingsOf::settingsFile, findings);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(formatFinding(findings[0]),
            "ZINDLE_FAIRPLAY_KICK_AT: fairplay.kick_at must be a whole number from 0 to 1000000, not \"x\"; it keeps "
            "its value");
  ASSERT_EQ(settingsFile.size(), 1u);
  EXPECT_EQ(settingsFile[0].key, "fairplay.tell_at");
}

// zindle.conf's settings: variables, then options, and in each a key of
// several settings before a key of one.
TEST(SettingPrecedence, TheKeysOfSeveralSettingsGoBeforeTheKeysOfOneInEachLayer) {
  // The file sets the narrow key fairplay.binding itself, so the case with only ZINDLE_FAIRPLAY
  // shows a wide key of a higher layer winning over it.
  const SettingsFile file = parseSettingsFile("fairplay.binding = watch\nfairplay.max_speed = 12\n");
  const struct {
    std::vector<SettingOverride> given;
    // With both keys as options, fairplay is applied first and fairplay.binding after it, so off
    // stands in either order. With the binding as a variable, the option fairplay comes a layer
    // later and sets it to enforce.
    std::string binding;  // the line of fairplay.binding
  } cases[] = {
      {{}, "fairplay.binding = watch (from zindle.conf:1)"},
      {{variable("fairplay", "enforce")}, "fairplay.binding = enforce (from ZINDLE_FAIRPLAY)"},
      {{option("fairplay.binding", "off"), option("fairplay", "enforce")},
       "fairplay.binding = off (from --fairplay.binding)"},
      {{option("fairplay", "enforce"), option("fairplay.binding", "off")},
       "fairplay.binding = off (from --fairplay.binding)"},
      {{variable("fairplay.binding", "off"), option("fairplay", "enforce")}, "fairplay.binding = enforce (from "
                                                                              "--fairplay)"},
      {{option("fairplay", "enforce"), variable("fairplay.binding", "off")}, "fairplay.binding = enforce (from "
                                                                              "--fairplay)"},
  };
  for (const auto& c : cases) {
    std::vector<Finding> findings;
    const std::vector<SettingOverride> inForce = overridesInForce(c.given, SettingsOf::settingsFile, findings);
    EXPECT_TRUE(findings.empty());
    std::vector<std::string> shown;
    for (const EffectiveSetting& setting : effectiveFairPlay(file, inForce)) {
      shown.push_back(formatEffectiveSetting(setting));
    }
    // Looked up by its text, so the check does not depend on where the line stands among the
    // others.
    EXPECT_NE(std::find(shown.begin(), shown.end(), c.binding), shown.end()) << c.binding;
    // No case gives this key or the next one, so they must keep their source: the file here, the
    // built-in value below.
    EXPECT_NE(std::find(shown.begin(), shown.end(), "fairplay.max_speed = 12 (from zindle.conf:2)"), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), "fairplay.kick_at = 30 (built in)"), shown.end());
  }
}

// A weapon limit every weapon shares from one place is one line; one weapon
// apart shows each.
TEST(SettingPrecedence, ASharedWeaponLimitIsOneLineAndOneWeaponApartShowsEach) {
  const SettingsFile file = parseSettingsFile("fairplay.damage = 60\n");
  auto lines = [&](const std::vector<SettingOverride>& given) {
    std::vector<Finding> findings;
    std::vector<std::string> shown;
    for (const EffectiveSetting& s : effectiveFairPlay(file, overridesInForce(given, SettingsOf::settingsFile,
                                                                                findings))) {
      // Matches both the shared key and the keys of single weapons, so the result shows which of
      // the two forms was chosen.
      if (s.key.find("damage") != std::string::npos) shown.push_back(formatEffectiveSetting(s));
    }
    return shown;
  };
  EXPECT_EQ(lines({}), std::vector<std::string>{"fairplay.damage = 60 (from zindle.conf:1)"});
  const std::vector<std::string> apart = lines({option("fairplay.weapon.3.damage", "90")});
  // One weapon with its own value splits the shared line into one for each row, and the others
  // still name the file as their source.
  ASSERT_EQ(apart.size(), kWeaponRows);
  EXPECT_EQ(apart[0], "fairplay.weapon.0.damage = 60 (from zindle.conf:1)");
  EXPECT_EQ(apart[3], "fairplay.weapon.3.damage = 90 (from --fairplay.weapon.3.damage)");
  // The row for no weapon comes after the numbered ones, 0 to 11.
  EXPECT_EQ(apart[12], "fairplay.weapon.none.damage = 60 (from zindle.conf:1)");
}

}  // namespace
}  // namespace zindle::testing
