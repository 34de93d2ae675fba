/*
 * Names, checks and ranks the settings given by options and environment variables, and works out
 * what the settings come to once these are laid over the files. Given settings pass through
 * overridesInForce, which drops those of the other file, refuses bad values through settingRefusal
 * and sorts the rest so that a later one wins. effectiveConfiguration and effectiveFairPlay rely
 * on that order and report each value with its source. The keys come from configurationSettings()
 * and settingsFileKeys(), so no list of names is kept here.
 */
#include "storage/setting_overrides.h"

#include <algorithm>

#include "storage/configuration.h"

namespace zindle {

namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// A weapon's key with N for its number: "fairplay.weapon.3.damage" gives
// "fairplay.weapon.N.damage"; any other key is itself.
std::string patternOf(const std::string& key) {
  // The keys passed in come from settingsFileKeys(), where a dot follows the number or "none";
  // without that dot substr would throw. "none" turns into N as well.
  constexpr std::string_view kWeapon = "fairplay.weapon.";
  if (key.rfind(kWeapon, 0) != 0) return key;
  const size_t dot = key.find('.', kWeapon.size());
  return std::string(kWeapon) + "N" + key.substr(dot);
}

bool isConfigurationKey(std::string_view key) { return configurationSetting(key) != nullptr; }

bool isSettingsFileKey(std::string_view key) {
  const std::vector<std::string>& keys = settingsFileKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A text as --check shows it: quoted, each control character a "?".
std::string quoted(const std::string& value) {
  // Appended rather than joined with "+": GCC 12 warns falsely about a
  // text put before a temporary one (-Wrestrict).
  std::string text(1, '"');
  text += toUtf8(withoutControlCharacters(fromUtf8(value, InvalidUtf8::questionMark)));
  text += '"';
  return text;
}

}  // namespace

std::string optionNameOf(std::string_view key) {
  std::string option = "--" + std::string(key);
  std::replace(option.begin(), option.end(), '_', '-');
  return option;
}

std::string variableNameOf(std::string_view key) {
  std::string variable = "ZINDLE_";
  for (const char c : key) {
    // Two keys that differ just in ".", "-" or "_" would get the same variable, so a new key must
    // not differ from an old one in these alone.
    variable += c == '.' || c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return variable;
}

std::vector<SettingName> settingNames() {
  std::vector<SettingName> names;
  int64_t line = 1;
  for (const ConfigurationSetting& setting : configurationSettings()) {
    // The password's line has a row of its own, without names.
    for (; line < setting.line; ++line) names.push_back({"password", "", "", line});
    names.push_back({std::string(setting.key), optionNameOf(setting.key), variableNameOf(setting.key), setting.line});
    line = setting.line + 1;
  }
  for (const std::string& key : settingsFileKeys()) {
    const std::string pattern = patternOf(key);
    // The first weapon's key adds the row with N; the other weapons' keys give the same pattern
    // and are passed over.
    const bool listed = std::any_of(names.begin(), names.end(), [&](const SettingName& n) { return n.key == pattern; });
    if (!listed) names.push_back({pattern, optionNameOf(pattern), variableNameOf(pattern), 0});
  }
  return names;
}

std::vector<std::pair<std::string, std::string>> settingVariables() {
  std::vector<std::pair<std::string, std::string>> variables;
  for (const ConfigurationSetting& setting : configurationSettings()) {
    variables.emplace_back(variableNameOf(setting.key), std::string(setting.key));
  }
  for (const std::string& key : settingsFileKeys()) variables.emplace_back(variableNameOf(key), key);
  return variables;
}

std::optional<std::string> settingKeyOfOption(std::string_view option) {
  if (option.rfind("--", 0) != 0) return std::nullopt;
  std::string key(option.substr(2));
  // Undoes optionNameOf, which works as long as no key holds a "-" itself.
  std::replace(key.begin(), key.end(), '-', '_');
  // One spelling only: "--max_players" names nothing.
  if (optionNameOf(key) != option) return std::nullopt;
  // The match is exact, so a weapon number with leading zeros, which the file takes, is not found
  // here.
  if (!isConfigurationKey(key) && !isSettingsFileKey(key)) return std::nullopt;
  return key;
}

std::string settingRefusal(std::string_view key, std::string_view value) {
  if (const ConfigurationSetting* setting = configurationSetting(key)) return configurationRefusal(*setting, value);
  // The value is tried on a throwaway copy, so that asking changes no setting in force.
  FairPlaySettings scratch;
  std::string must;
  const std::string_view cut = trimmed(value);
  if (setFairPlaySetting(key, cut, scratch, must)) return {};
  // A refused value leaves its rule in must; an unknown key leaves it empty.
  if (must.empty()) return "unknown setting \"" + std::string(key) + "\"";
  return std::string(key) + " must be " + must + ", not \"" +
         toUtf8(clippedForLog(fromUtf8(cut, InvalidUtf8::questionMark))) + "\"";
}

std::vector<SettingOverride> overridesInForce(const std::vector<SettingOverride>& given, SettingsOf file,
                                              std::vector<Finding>& findings) {
  std::vector<SettingOverride> inForce;
  for (const SettingOverride& override : given) {
    const bool belongs = file == SettingsOf::configuration ? isConfigurationKey(override.key)
                                                           : isSettingsFileKey(override.key);
    if (!belongs) continue;
    const std::string refusal = settingRefusal(override.key, override.value);
    if (!refusal.empty()) {
      findings.push_back({override.source, 0, refusal + "; it keeps its value"});
      continue;
    }
    SettingOverride taken = override;
    // setFileSetting does not cut blanks, and its number readers refuse them. Values for
    // config.dat stay as given.
    if (file == SettingsOf::settingsFile) taken.value = std::string(trimmed(taken.value));
    inForce.push_back(std::move(taken));
  }
  const auto rank = [](const SettingOverride& override) {
    // Ranks run from 0 to 3: a variable for several settings, a variable for one, an option for
    // several, an option for one. So "--fairplay" (2) is applied after ZINDLE_FAIRPLAY_POSITION
    // (1) and wins. A config.dat key names no fair play setting and counts as one.
    const bool several = fairPlaySettingsOf(override.key).size() > 1;
    return (override.fromOption ? 2 : 0) + (several ? 0 : 1);
  };
  // Stable, so that of two equals the one given later is applied later and wins.
  std::stable_sort(inForce.begin(), inForce.end(),
                   [&](const SettingOverride& a, const SettingOverride& b) { return rank(a) < rank(b); });
  return inForce;
}

std::string formatEffectiveSetting(const EffectiveSetting& setting) {
  return setting.key + " = " + setting.value + (setting.from.empty() ? " (built in)" : " (from " + setting.from + ")");
}

std::vector<EffectiveSetting> effectiveConfiguration(const std::string& path,
                                                     const std::optional<std::vector<Text>>& lines,
                                                     const std::vector<SettingOverride>& inForce) {
  std::vector<EffectiveSetting> effective;
  for (const ConfigurationSetting& setting : configurationSettings()) {
    EffectiveSetting shown{std::string(setting.key), "", ""};
    const SettingOverride* winner = nullptr;
    for (const SettingOverride& override : inForce) {
      // No break: the list is in order of force, so the last match is the winner.
      if (override.key == setting.key) winner = &override;
    }
    if (winner != nullptr) {
      shown.value = winner->value;
      shown.from = winner->source;
    } else if (lines) {
      const std::optional<std::string> value = configurationFileValue(setting, *lines);
      // A line the file does not have reads as empty or 0.
      shown.value = value ? *value : (setting.text ? "" : "0");
      shown.from = value ? path + ":" + std::to_string(setting.line)
                         : path + ", which has no line " + std::to_string(setting.line);
    } else {
      // With no file and no override the value is unknown, so the setting is left out rather than
      // shown as empty.
      continue;
    }
    if (setting.text) shown.value = quoted(shown.value);
    effective.push_back(std::move(shown));
  }
  return effective;
}

std::vector<EffectiveSetting> effectiveFairPlay(const SettingsFile& file, const std::vector<SettingOverride>& inForce) {
  FileSettings settings{file.fairPlay, file.chatCommands};
  std::map<std::string, std::string> from;
  for (const auto& [key, line] : file.lines) from[key] = std::string(kSettingsFileName) + ":" + std::to_string(line);
  // Replays the overrides in order over the file's values; a key of several settings becomes the
  // source of each one it names.
  for (const SettingOverride& override : inForce) {
    std::string must;
    if (!setFileSetting(override.key, override.value, settings, must)) continue;
    for (const std::string& key : fairPlaySettingsOf(override.key)) from[key] = override.source;
  }
  const std::vector<std::pair<std::string, std::string>> values = fileSettingValues(settings);
  const auto valueOf = [&](const std::string& key) {
    for (const auto& [name, value] : values) {
      if (name == key) return value;
    }
    return std::string();
  };
  // A weapon limit that every weapon shares, from one place, is said once
  // under the key of every weapon, where its first weapon's would stand.
  std::map<std::string, std::string> sharedBy;  // a single key: the key of every weapon
  for (const std::string& key : settingsFileKeys()) {
    const std::vector<std::string> single = fairPlaySettingsOf(key);
    // The checks' modes are listed one by one even when they agree.
    if (single.size() <= 1 || key == "fairplay") continue;
    const bool alike = std::all_of(single.begin(), single.end(), [&](const std::string& one) {
      return valueOf(one) == valueOf(single.front()) && from[one] == from[single.front()];
    });
    if (!alike) continue;
    for (const std::string& one : single) sharedBy[one] = key;
  }
  std::vector<EffectiveSetting> effective;
  for (const auto& [key, value] : values) {
    const auto shared = sharedBy.find(key);
    if (shared == sharedBy.end()) {
      // A key without a source gets an empty one from the map, which is shown as built in.
      effective.push_back({key, value, from[key]});
    } else if (fairPlaySettingsOf(shared->second).front() == key) {
      effective.push_back({shared->second, value, from[key]});
    }
  }
  return effective;
}

}  // namespace zindle
