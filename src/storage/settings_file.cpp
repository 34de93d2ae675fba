/*
 * Reads, checks, shows and puts in force the settings of zindle.conf. One table, built at first
 * use, holds for each setting its key, a function that reads a value and one that writes it back;
 * parsing, overriding and listing all go through it. loadSettingsFile reads the file, lays the
 * options and variables over the result, and only then replaces the server's settings. A bad line
 * becomes a finding and the setting keeps the value it had, so one mistake does not spoil the rest
 * of the file.
 */
#include "storage/settings_file.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "storage/setting_overrides.h"
#include "storage/text_file.h"

namespace zindle {

namespace {

constexpr std::string_view kBlanks = " \t";

// The result is a view into text and must not outlive it. For " 12 " first is 1 and last is 2, so
// two characters are kept; blanks alone give an empty view.
std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// The whole text must be the number, and both limits are allowed. "1e3" stops at the "e" and is
// refused, as are an empty text, a leading "+" and a number too large for 64 bits.
std::optional<int64_t> wholeNumber(std::string_view text, int64_t low, int64_t high) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

// Unlike wholeNumber this takes an exponent, so "1e3" is 1000. from_chars also reads "inf" and
// "nan", and a NaN would pass both range comparisons, hence the isfinite test.
std::optional<double> decimalNumber(std::string_view text, double low, double high) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

std::optional<CheckMode> checkMode(std::string_view text) {
  if (text == "off") return CheckMode::off;
  if (text == "watch") return CheckMode::watch;
  if (text == "enforce") return CheckMode::enforce;
  return std::nullopt;
}

// The reverse of checkMode: each word given here can be read back by it.
std::string modeName(CheckMode mode) {
  switch (mode) {
    case CheckMode::off:
      return "off";
    case CheckMode::watch:
      return "watch";
    case CheckMode::enforce:
      return "enforce";
  }
  return "off";
}

// A fair play setting's reader: true when the value was taken, else the
// finding's text says what it must be.
using Setter = std::function<bool(std::string_view value, FairPlaySettings& into, std::string& must)>;
// A setting's value as the file would write it.
using Shower = std::function<std::string(const FairPlaySettings&)>;
// The same for any setting of the file.
using FileSetter = std::function<bool(std::string_view value, FileSettings& into, std::string& must)>;
using FileShower = std::function<std::string(const FileSettings&)>;

// One setting of the file: the key that names it alone, how it is read and
// how it is shown.
struct OneSetting {
  std::string key;
  // Must fill must whenever it returns false: settingRefusal takes an empty one to mean that the
  // key is unknown.
  FileSetter set;
  FileShower show;
};

std::optional<bool> onOrOff(std::string_view text) {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

// A chat command setting: on or off.
FileSetter switchOf(bool ChatCommandSettings::*field) {
  // The member pointer is captured by value, since the function is kept in the table long after
  // this call has returned.
  return [field](std::string_view value, FileSettings& into, std::string& must) {
    const std::optional<bool> read = onOrOff(value);
    if (!read) {
      must = "on or off";
      return false;
    }
    into.chatCommands.*field = *read;
    return true;
  };
}

FileSetter voteKindSwitch(VoteKind kind) {
  return [kind](std::string_view value, FileSettings& into, std::string& must) {
    const std::optional<bool> read = onOrOff(value);
    if (!read) {
      must = "on or off";
      return false;
    }
    into.chatCommands.kinds[static_cast<size_t>(kind)] = *read;
    return true;
  };
}

// The counterpart of whole() for the chat settings: low and high are both allowed, and the field
// is written only once the number has passed.
FileSetter chatWhole(int64_t low, int64_t high, int64_t ChatCommandSettings::*field) {
  return [low, high, field](std::string_view value, FileSettings& into, std::string& must) {
    const std::optional<int64_t> read = wholeNumber(value, low, high);
    if (!read) {
      must = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
      return false;
    }
    into.chatCommands.*field = *read;
    return true;
  };
}

std::string onOffText(bool on) { return on ? "on" : "off"; }

// claim is the index of a check in both modes and kClaimNames, so the two must keep the same
// order.
Setter mode(size_t claim) {
  return [claim](std::string_view value, FairPlaySettings& into, std::string& must) {
    const std::optional<CheckMode> read = checkMode(value);
    if (!read) {
      must = "off, watch or enforce";
      return false;
    }
    into.modes[claim] = *read;
    return true;
  };
}

// field is a callable that returns a reference to the number to set, so that one reader serves
// both a plain member and a limit inside a weapon's row.
template <typename Field>
Setter whole(int64_t low, int64_t high, Field field) {
  return [low, high, field](std::string_view value, FairPlaySettings& into, std::string& must) {
    const std::optional<int64_t> read = wholeNumber(value, low, high);
    if (!read) {
      must = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
      return false;
    }
    field(into) = *read;
    return true;
  };
}

// The shortest text that reads back as the same number.
std::string decimalText(double value) {
  // Room enough: the shortest form of a double takes at most 24 characters. 7.5 is written "7.5",
  // where std::to_string would give "7.500000".
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : std::to_string(value);
}

// Every setting of the file, and every key: a key names one setting or,
// for every check or every weapon at once, several. Built once, in the
// order the reference lists the keys.
struct KeyTable {
  // Referred to by index, not by pointer, because the vector moves its elements as it grows.
  // fileSettingValues lists them in this order.
  std::vector<OneSetting> settings;
  // Kept beside the map because the map sorts its keys, while the reference needs them in the
  // order they were added.
  std::vector<std::string> keys;
  // From a key to the indexes in settings that it sets. std::less<> lets a string_view be looked
  // up without making a string.
  std::map<std::string, std::vector<size_t>, std::less<>> named;

  KeyTable() {
    auto addAny = [this](std::string key, FileSetter set, FileShower show) {
      // The index the setting is about to get, so this must come before the push_back. The key is
      // moved from last, after both copies are made.
      named[key] = {settings.size()};
      keys.push_back(key);
      settings.push_back({std::move(key), std::move(set), std::move(show)});
    };
    // Wraps a reader and a shower that know only the fair play settings, so that they work on the
    // whole file's settings.
    auto add = [&addAny](std::string key, Setter set, Shower show) {
      addAny(
          std::move(key),
          [set = std::move(set)](std::string_view value, FileSettings& into, std::string& must) {
            return set(value, into.fairPlay, must);
          },
          [show = std::move(show)](const FileSettings& s) { return show(s.fairPlay); });
    };
    // May name settings that are not added yet, so that the key of several is listed ahead of its
    // members. The indexes must then come true.
    auto group = [this](const std::string& key, std::vector<size_t> of) {
      named[key] = std::move(of);
      keys.push_back(key);
    };
    std::vector<size_t> modes;
    for (size_t i = 0; i < kClaims; ++i) {
      // Worked out in advance: the loop after the group adds the checks in this same order, and no
      // other setting may be added in between.
      modes.push_back(settings.size() + i);
    }
    group("fairplay", modes);
    for (size_t i = 0; i < kClaims; ++i) {
      add("fairplay." + std::string(kClaimNames[i]), mode(i),
          [i](const FairPlaySettings& s) { return modeName(s.modes[i]); });
    }
    add(
        "fairplay.max_speed",
        [](std::string_view value, FairPlaySettings& into, std::string& must) {
          const std::optional<double> read = decimalNumber(value, 0.1, 10000);
          if (!read) {
            must = "a number of cells a second from 0.1 to 10000";
            return false;
          }
          into.maxSpeed = *read;
          return true;
        },
        [](const FairPlaySettings& s) { return decimalText(s.maxSpeed); });
    auto scalar = [&add](const std::string& name, int64_t low, int64_t high, int64_t FairPlaySettings::*field) {
      add("fairplay." + name, whole(low, high, [field](FairPlaySettings& s) -> int64_t& { return s.*field; }),
          [field](const FairPlaySettings& s) { return std::to_string(s.*field); });
    };
    // 86,400,000 ms, the upper limit of the longer time spans below.
    constexpr int64_t kDay = 24 * 3600 * 1000;
    scalar("move_budget_ms", 16, 60000, &FairPlaySettings::moveBudgetMs);
    scalar("death_grace_ms", 0, 60000, &FairPlaySettings::deathGraceMs);
    scalar("shot_burst", 1, 1000, &FairPlaySettings::shotBurst);
    // The limits of every weapon at once, then of one:
    // "fairplay.weapon.3.damage", "fairplay.weapon.none.range" for a player
    // holding none.
    struct Limit {
      const char* name;
      int64_t low;
      int64_t high;
      int64_t WeaponLimits::*field;
    };
    // The order here fixes where each limit's block of weapon rows stands in settings.
    const Limit limits[] = {{"damage", 1, 1000000000, &WeaponLimits::damage},
                            {"range", 1, 100000, &WeaponLimits::range},
                            {"fire_interval_ms", 0, 60000, &WeaponLimits::fireIntervalMs}};
    const size_t firstWeapon = settings.size();
    for (size_t l = 0; l < std::size(limits); ++l) {
      std::vector<size_t> everyWeapon;
      // Each limit takes a block of kWeaponRows settings. With 13 rows, weapon 3's range (l = 1)
      // is at firstWeapon + 13 + 3 = firstWeapon + 16.
      for (size_t row = 0; row < kWeaponRows; ++row) everyWeapon.push_back(firstWeapon + l * kWeaponRows + row);
      group("fairplay." + std::string(limits[l].name), everyWeapon);
    }
    // Limits outside, rows inside: this must match the indexes worked out above, or
    // "fairplay.damage" would set other limits.
    for (const Limit& limit : limits) {
      for (size_t row = 0; row < kWeaponRows; ++row) {
        const std::string number = row == kNoWeaponRow ? std::string("none") : std::to_string(row);
        // Copied for the functions below, which stay in the table after limits is gone.
        const auto field = limit.field;
        add("fairplay.weapon." + number + "." + limit.name,
            whole(limit.low, limit.high,
                  [row, field](FairPlaySettings& s) -> int64_t& { return s.weapons[row].*field; }),
            [row, field](const FairPlaySettings& s) { return std::to_string(s.weapons[row].*field); });
      }
    }
    scalar("immunity_interval_ms", 0, kDay, &FairPlaySettings::immunityIntervalMs);
    scalar("heal_window_ms", 0, kDay, &FairPlaySettings::healWindowMs);
    scalar("binding_silence_ms", 0, kDay, &FairPlaySettings::bindingSilenceMs);
    scalar("level_decay_ms", 1, kDay, &FairPlaySettings::levelDecayMs);
    scalar("tell_at", 0, 1000000, &FairPlaySettings::tellAt);
    scalar("kick_at", 0, 1000000, &FairPlaySettings::kickAt);
    scalar("ban_at", 0, 1000000, &FairPlaySettings::banAt);
    // The players' chat commands and votes.
    addAny("chat_commands", switchOf(&ChatCommandSettings::enabled),
           [](const FileSettings& s) { return onOffText(s.chatCommands.enabled); });
    const std::pair<const char*, VoteKind> kinds[] = {
        {"votes.map", VoteKind::map}, {"votes.next", VoteKind::next}, {"votes.kick", VoteKind::kick}};
    for (const auto& [key, kind] : kinds) {
      // The init-capture makes a copy of its own; before C++20 a structured binding cannot be
      // captured by its plain name.
      addAny(key, voteKindSwitch(kind), [kind = kind](const FileSettings& s) {
        return onOffText(s.chatCommands.allows(kind));
      });
    }
    auto chatScalar = [&addAny](const std::string& key, int64_t low, int64_t high,
                                int64_t ChatCommandSettings::*field) {
      addAny(key, chatWhole(low, high, field),
             [field](const FileSettings& s) { return std::to_string(s.chatCommands.*field); });
    };
    chatScalar("votes.duration_ms", 5000, 600000, &ChatCommandSettings::voteDurationMs);
    chatScalar("votes.min_yes_percent", 0, 100, &ChatCommandSettings::minYesPercent);
    chatScalar("votes.cooldown_ms", 0, kDay, &ChatCommandSettings::callerCooldownMs);
    chatScalar("votes.kick_ban_ms", 0, kDay, &ChatCommandSettings::kickBanMs);
  }
};

// Built on the first call and constant from then on, so pointers and references into it stay valid
// until the program ends.
const KeyTable& keyTable() {
  static const KeyTable table;
  return table;
}

// The settings a key names; null for a key the file does not take. A
// weapon's number may be written with leading zeros ("fairplay.weapon.03"),
// as the file has always allowed.
const std::vector<size_t>* settingsNamedBy(std::string_view key) {
  const KeyTable& table = keyTable();
  if (const auto found = table.named.find(key); found != table.named.end()) return &found->second;
  constexpr std::string_view kWeapon = "fairplay.weapon.";
  if (key.substr(0, kWeapon.size()) != kWeapon) return nullptr;
  const std::string_view rest = key.substr(kWeapon.size());
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return nullptr;
  // "none" is no number and is found by the exact lookup above or not at all.
  const std::optional<int64_t> number = wholeNumber(rest.substr(0, dot), 0, kNoWeaponRow - 1);
  if (!number) return nullptr;
  // "fairplay.weapon.03.damage" gives the number 3 and the rest ".damage", so
  // "fairplay.weapon.3.damage" is looked up instead.
  const std::string plain = std::string(kWeapon) + std::to_string(*number) + std::string(rest.substr(dot));
  // The key was already in its plain form, and the first lookup has missed it.
  if (plain == key) return nullptr;
  const auto found = table.named.find(plain);
  return found == table.named.end() ? nullptr : &found->second;
}

}  // namespace

const std::vector<std::string>& settingsFileKeys() { return keyTable().keys; }

// Gives the keys in the table's own spelling, so weapon 03 comes back as 3. An unknown key gives
// an empty list, a key of several settings more than one.
std::vector<std::string> fairPlaySettingsOf(std::string_view key) {
  std::vector<std::string> keys;
  if (const std::vector<size_t>* named = settingsNamedBy(key)) {
    for (const size_t setting : *named) keys.push_back(keyTable().settings[setting].key);
  }
  return keys;
}

// False with must empty means the key is unknown; false with must filled means the value was
// refused. The value must come without blanks around it.
bool setFileSetting(std::string_view key, std::string_view value, FileSettings& into, std::string& must) {
  must.clear();
  const std::vector<size_t>* named = settingsNamedBy(key);
  if (named == nullptr) return false;
  // Every setting of a group is read by the same rule: the first refusal
  // is the refusal of all, and nothing has changed then.
  FileSettings changed = into;
  for (const size_t setting : *named) {
    if (!keyTable().settings[setting].set(value, changed, must)) return false;
  }
  into = changed;
  return true;
}

// Takes the keys of the chat commands too, but what they set goes into a temporary and is dropped.
// settingRefusal relies on this to check any key of the file.
bool setFairPlaySetting(std::string_view key, std::string_view value, FairPlaySettings& into, std::string& must) {
  FileSettings settings{into, {}};
  if (!setFileSetting(key, value, settings, must)) return false;
  into = settings.fairPlay;
  return true;
}

std::vector<std::pair<std::string, std::string>> fileSettingValues(const FileSettings& settings) {
  std::vector<std::pair<std::string, std::string>> values;
  for (const OneSetting& setting : keyTable().settings) values.emplace_back(setting.key, setting.show(settings));
  return values;
}

std::vector<std::pair<std::string, std::string>> fairPlayValues(const FairPlaySettings& settings) {
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& [key, value] : fileSettingValues({settings, {}})) {
    // Leaves out "chat_commands" and the "votes." keys, whose values here are just the defaults.
    if (key.rfind("fairplay", 0) == 0) values.emplace_back(key, value);
  }
  return values;
}

SettingsFile parseSettingsFile(std::string_view bytes) {
  SettingsFile file;
  file.exists = true;
  const std::string name(kSettingsFileName);
  ByteLineCursor cursor(bytes);
  int64_t number = 0;
  while (std::optional<std::string_view> read = cursor.next()) {
    // Blank lines and comments count as well, so that a finding names the line an editor shows.
    ++number;
    std::string_view line = *read;
    // A "#" starts a comment wherever it stands, even inside a value. Without one, find gives npos
    // and the whole line is kept.
    line = line.substr(0, line.find('#'));
    line = trimmed(line);
    if (line.empty()) continue;
    const size_t equals = line.find('=');
    // Quoted as the log quotes a client's text: cut, and printable.
    const std::string shown = toUtf8(clippedForLog(fromUtf8(line, InvalidUtf8::questionMark)));
    if (equals == std::string_view::npos) {
      file.findings.push_back({name, number, "\"" + shown + "\" is no \"key = value\""});
      continue;
    }
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    const std::string keyShown = toUtf8(clippedForLog(fromUtf8(key, InvalidUtf8::questionMark)));
    // Looked up first, so that an unknown key and a refused value get different findings; the list
    // is needed again below to note the line.
    const std::vector<size_t>* named = settingsNamedBy(key);
    if (named == nullptr) {
      file.findings.push_back({name, number, "unknown setting \"" + keyShown + "\""});
      continue;
    }
    std::string must;
    FileSettings settings{file.fairPlay, file.chatCommands};
    const bool taken = setFileSetting(key, value, settings, must);
    // Copied back even after a refusal, which does no harm: setFileSetting then leaves settings as
    // they were.
    file.fairPlay = settings.fairPlay;
    file.chatCommands = settings.chatCommands;
    if (!taken) {
      file.findings.push_back({name, number, keyShown + " must be " + must + ", not \"" +
                                                 toUtf8(clippedForLog(fromUtf8(value, InvalidUtf8::questionMark))) +
                                                 "\"; it keeps its value"});
      continue;
    }
    for (const size_t setting : *named) file.lines[keyTable().settings[setting].key] = number;
  }
  return file;
}

SettingsFile readSettingsFile(const std::string& path) {
  std::string bytes;
  const FileProblem problem = readFileBytes(path, kMaxTextFileBytes, bytes);
  // A missing file is no error: the result has the built-in settings and no findings.
  if (problem == FileProblem::notFound) return SettingsFile{};
  if (problem != FileProblem::none) {
    SettingsFile file;
    file.exists = true;
    file.findings.push_back({std::string(kSettingsFileName), 0, describe(problem)});
    return file;
  }
  return parseSettingsFile(bytes);
}

std::string describeFairPlay(const FairPlaySettings& settings) {
  std::string text;
  for (size_t i = 0; i < kClaims; ++i) {
    if (!text.empty()) text += ", ";
    text += std::string(kClaimNames[i]) + " " + modeName(settings.modes[i]);
  }
  return text;
}

std::string describeChatCommands(const ChatCommandSettings& settings) {
  if (!settings.enabled) return "off";
  std::string kinds;
  // In the order of VoteKind, whose values index kinds. With next switched off the text is "on,
  // votes map, kick".
  const char* names[kVoteKinds] = {"map", "next", "kick"};
  for (size_t i = 0; i < kVoteKinds; ++i) {
    if (settings.kinds[i]) kinds += std::string(kinds.empty() ? "" : ", ") + names[i];
  }
  return "on, votes " + (kinds.empty() ? std::string("none") : kinds);
}

void loadSettingsFile(Server& server, const std::string& path) {
  const SettingsFile file = readSettingsFile(path);
  for (const Finding& finding : file.findings) server.logLine(fromUtf8(formatFinding(finding), InvalidUtf8::questionMark));
  std::vector<Finding> refused;
  const std::vector<SettingOverride> overrides =
      overridesInForce(server.state.settingOverrides, SettingsOf::settingsFile, refused);
  for (const Finding& finding : refused) server.logLine(fromUtf8(formatFinding(finding), InvalidUtf8::questionMark));
  // A file that is there but cannot be read leaves what is in force.
  const bool unreadable = file.exists && !file.findings.empty() && file.findings.front().line == 0;
  // A readable file was parsed from the built-in values, not from those in force, so a setting
  // whose line was removed goes back to its built-in value. So does everything when the file is
  // gone.
  FileSettings settings = unreadable ? FileSettings{server.fairPlay, server.chatCommands}
                                     : FileSettings{file.fairPlay, file.chatCommands};
  // The options and variables win over the file, at every reading of it.
  for (const SettingOverride& override : overrides) {
    std::string must;
    // The result is not needed: overridesInForce has already left out what would be refused.
    setFileSetting(override.key, override.value, settings, must);
    server.logLine(fromUtf8(override.key + " set to " + override.value + " by " + override.source,
                            InvalidUtf8::questionMark));
  }
  // Noted before the settings are replaced, so that switching the commands off is logged once as
  // well.
  const bool chatCommandsWereOn = server.chatCommands.enabled;
  server.fairPlay = settings.fairPlay;
  server.chatCommands = settings.chatCommands;
  // Without the file or anything else to say, the server keeps its
  // built-in settings, and its log reads as it always has.
  if (file.exists || !overrides.empty() || !refused.empty()) {
    server.logLine(fromUtf8("Fair play: " + describeFairPlay(server.fairPlay)));
  }
  if (server.chatCommands.enabled || chatCommandsWereOn) {
    server.logLine(fromUtf8("Chat commands: " + describeChatCommands(server.chatCommands)));
  }
}


}  // namespace zindle
