#include "storage/settings_file.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <optional>

#include "storage/text_file.h"

namespace zindle {

namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::optional<int64_t> wholeNumber(std::string_view text, int64_t low, int64_t high) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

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

// A setting's reader: true when the value was taken, else the finding's
// text says what it must be.
using Setter = std::function<bool(std::string_view value, FairPlaySettings& into, std::string& must)>;

Setter mode(std::optional<Claim> claim) {
  return [claim](std::string_view value, FairPlaySettings& into, std::string& must) {
    const std::optional<CheckMode> read = checkMode(value);
    if (!read) {
      must = "off, watch or enforce";
      return false;
    }
    if (claim) {
      into.modes[static_cast<size_t>(*claim)] = *read;
    } else {
      into.modes.fill(*read);
    }
    return true;
  };
}

Setter whole(int64_t low, int64_t high, std::function<void(FairPlaySettings&, int64_t)> store) {
  return [low, high, store](std::string_view value, FairPlaySettings& into, std::string& must) {
    const std::optional<int64_t> read = wholeNumber(value, low, high);
    if (!read) {
      must = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
      return false;
    }
    store(into, *read);
    return true;
  };
}

// A weapon's limit, for one weapon row or (row -1) for every one.
Setter weaponLimit(int64_t row, int64_t low, int64_t high, int64_t WeaponLimits::*field) {
  return whole(low, high, [row, field](FairPlaySettings& into, int64_t value) {
    if (row >= 0) {
      into.weapons[static_cast<size_t>(row)].*field = value;
      return;
    }
    for (WeaponLimits& weapon : into.weapons) weapon.*field = value;
  });
}

std::optional<Setter> setterFor(std::string_view key) {
  constexpr std::string_view kPrefix = "fairplay.";
  if (key == "fairplay") return mode(std::nullopt);
  if (key.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view name = key.substr(kPrefix.size());
  for (size_t i = 0; i < kClaims; ++i) {
    if (name == kClaimNames[i]) return mode(static_cast<Claim>(i));
  }
  constexpr int64_t kDay = 24 * 3600 * 1000;
  if (name == "max_speed") {
    return Setter([](std::string_view value, FairPlaySettings& into, std::string& must) {
      const std::optional<double> read = decimalNumber(value, 0.1, 10000);
      if (!read) {
        must = "a number of cells a second from 0.1 to 10000";
        return false;
      }
      into.maxSpeed = *read;
      return true;
    });
  }
  if (name == "move_budget_ms") return whole(16, 60000, [](FairPlaySettings& s, int64_t v) { s.moveBudgetMs = v; });
  if (name == "death_grace_ms") return whole(0, 60000, [](FairPlaySettings& s, int64_t v) { s.deathGraceMs = v; });
  if (name == "shot_burst") return whole(1, 1000, [](FairPlaySettings& s, int64_t v) { s.shotBurst = v; });
  if (name == "immunity_interval_ms") {
    return whole(0, kDay, [](FairPlaySettings& s, int64_t v) { s.immunityIntervalMs = v; });
  }
  if (name == "heal_window_ms") return whole(0, kDay, [](FairPlaySettings& s, int64_t v) { s.healWindowMs = v; });
  if (name == "binding_silence_ms") {
    return whole(0, kDay, [](FairPlaySettings& s, int64_t v) { s.bindingSilenceMs = v; });
  }
  if (name == "level_decay_ms") return whole(1, kDay, [](FairPlaySettings& s, int64_t v) { s.levelDecayMs = v; });
  if (name == "tell_at") return whole(0, 1000000, [](FairPlaySettings& s, int64_t v) { s.tellAt = v; });
  if (name == "kick_at") return whole(0, 1000000, [](FairPlaySettings& s, int64_t v) { s.kickAt = v; });
  if (name == "ban_at") return whole(0, 1000000, [](FairPlaySettings& s, int64_t v) { s.banAt = v; });
  // The limits of every weapon at once, or of one: "fairplay.weapon.3.damage",
  // "fairplay.weapon.none.range" for a player holding none.
  int64_t row = -1;
  std::string_view limit = name;
  constexpr std::string_view kWeapon = "weapon.";
  if (name.substr(0, kWeapon.size()) == kWeapon) {
    const std::string_view rest = name.substr(kWeapon.size());
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view number = rest.substr(0, dot);
    if (number == "none") {
      row = static_cast<int64_t>(kNoWeaponRow);
    } else if (const std::optional<int64_t> weapon = wholeNumber(number, 0, kNoWeaponRow - 1)) {
      row = *weapon;
    } else {
      return std::nullopt;
    }
    limit = rest.substr(dot + 1);
  }
  if (limit == "damage") return weaponLimit(row, 1, 1000000000, &WeaponLimits::damage);
  if (limit == "range") return weaponLimit(row, 1, 100000, &WeaponLimits::range);
  if (limit == "fire_interval_ms") return weaponLimit(row, 0, 60000, &WeaponLimits::fireIntervalMs);
  return std::nullopt;
}

}  // namespace

SettingsFile parseSettingsFile(std::string_view bytes) {
  SettingsFile file;
  file.exists = true;
  const std::string name(kSettingsFileName);
  ByteLineCursor cursor(bytes);
  int64_t number = 0;
  while (std::optional<std::string_view> read = cursor.next()) {
    ++number;
    std::string_view line = *read;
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
    const std::optional<Setter> setter = setterFor(key);
    const std::string keyShown = toUtf8(clippedForLog(fromUtf8(key, InvalidUtf8::questionMark)));
    if (!setter) {
      file.findings.push_back({name, number, "unknown setting \"" + keyShown + "\""});
      continue;
    }
    std::string must;
    if (!(*setter)(value, file.fairPlay, must)) {
      file.findings.push_back({name, number, keyShown + " must be " + must + ", not \"" +
                                                 toUtf8(clippedForLog(fromUtf8(value, InvalidUtf8::questionMark))) +
                                                 "\"; it keeps its value"});
    }
  }
  return file;
}

SettingsFile readSettingsFile(const std::string& path) {
  std::string bytes;
  const FileProblem problem = readFileBytes(path, kMaxTextFileBytes, bytes);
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

void loadSettingsFile(Server& server, const std::string& path) {
  const SettingsFile file = readSettingsFile(path);
  for (const Finding& finding : file.findings) server.logLine(fromUtf8(formatFinding(finding), InvalidUtf8::questionMark));
  // A file that is there but cannot be read leaves what is in force.
  const bool unreadable = file.exists && !file.findings.empty() && file.findings.front().line == 0;
  if (!unreadable) server.fairPlay = file.fairPlay;
  // Without the file the server keeps its built-in settings, and its log
  // reads as it always has.
  if (file.exists) server.logLine(fromUtf8("Fair play: " + describeFairPlay(server.fairPlay)));
}

void checkSettingsFile(const std::string& path, FileCheck& check) {
  const SettingsFile file = readSettingsFile(path);
  for (const Finding& finding : file.findings) check.add(finding.file, finding.line, finding.text);
}

}  // namespace zindle
