// Settings given by options and environment variables. Every line of
// config.dat but the password, and every key of zindle.conf, may also be
// given as an option and as a variable, both named by rule from the
// setting's key: the option is "--" and the key with "_" written "-"
// ("--max-players=", "--fairplay.max-speed="), the variable "ZINDLE_" and
// the key in capitals with "." and "-" written "_" ("ZINDLE_MAX_PLAYERS",
// "ZINDLE_FAIRPLAY_MAX_SPEED"). An option wins over a variable, and a
// variable over the files; what neither gives is the files' (or, for
// zindle.conf, built in). The password never comes from an option or a
// variable: what is in the environment or on a command line is seen by
// anyone who may list the processes or read a container's description.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/state.h"
#include "storage/file_check.h"
#include "storage/settings_file.h"

namespace zindle {

// One row of the table of settings.
struct SettingName {
  std::string key;       // "max_players", "fairplay.weapon.N.damage" (N: 0 to 11, or none)
  std::string option;    // "--max-players"; empty: none
  std::string variable;  // "ZINDLE_MAX_PLAYERS"; empty: none
  int64_t configLine = 0;  // the line of config.dat; 0: a key of zindle.conf
};

// Every setting, as the reference lists them: the 17 lines of config.dat
// in order (the password's without names), then the keys of zindle.conf,
// a weapon's keys once with N for its number.
std::vector<SettingName> settingNames();

std::string optionNameOf(std::string_view key);
std::string variableNameOf(std::string_view key);

// Every variable a setting is read from, with the setting's key (weapon
// numbers written out), in the table's order.
std::vector<std::pair<std::string, std::string>> settingVariables();

// The key of the setting an option names ("--max-players": "max_players");
// nothing when it names none.
std::optional<std::string> settingKeyOfOption(std::string_view option);

// Why value cannot stand for the key's setting, in the words of the file's
// findings ("game mode 7 is not 1 to 4", "fairplay.kick_at must be a whole
// number from 0 to 1000000, not \"1e3\""); empty when it can.
std::string settingRefusal(std::string_view key, std::string_view value);

enum class SettingsOf { configuration, settingsFile };

// The given settings that belong to one file, in the order they are put in
// force, each later one winning: the variables, then the options; in each,
// a key of several settings ("fairplay", "fairplay.damage") before the keys
// of one, so that "fairplay.position" wins over "fairplay" in whatever
// order they were given. A refused one is left out and is a finding of its
// own ("ZINDLE_MODE: game mode 7 is not 1 to 4; it keeps its value"). The
// values of zindle.conf's keys have their blanks cut, as in the file.
std::vector<SettingOverride> overridesInForce(const std::vector<SettingOverride>& given, SettingsOf file,
                                              std::vector<Finding>& findings);

// What the settings come to, for --check: a setting's key, its value and
// where that came from ("config.dat:3", "zindle.conf:7", "--mode",
// "ZINDLE_MODE"; empty: built in).
struct EffectiveSetting {
  std::string key;
  std::string value;
  std::string from;
};
// "mode = 4 (from --mode)", "fairplay.tell_at = 0 (built in)".
std::string formatEffectiveSetting(const EffectiveSetting& setting);

// config.dat's settings from its lines (nothing: the file cannot be read,
// and only what overrides it is known) and the overrides in force, without
// the password.
std::vector<EffectiveSetting> effectiveConfiguration(const std::string& path,
                                                     const std::optional<std::vector<Text>>& lines,
                                                     const std::vector<SettingOverride>& inForce);
// zindle.conf's settings, each check's mode and each limit, then the chat
// commands' and votes'; a weapon limit
// that all weapons share, from one place, is one line under the key of
// every weapon ("fairplay.damage").
std::vector<EffectiveSetting> effectiveFairPlay(const SettingsFile& file, const std::vector<SettingOverride>& inForce);

}  // namespace zindle
