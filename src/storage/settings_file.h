// zindle.conf: the server's own settings beyond the seventeen lines of
// config.dat, one "key = value" a line, "#" beginning a comment. Without
// the file every setting keeps its built-in value, so a server started
// without it behaves as it always has. It is read at start-up and again on
// SIGHUP, and checked by --check through the same reader (readSettingsFile). A line the
// server cannot use is a finding; the setting keeps its value.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/server.h"
#include "storage/file_check.h"

namespace zindle {

constexpr std::string_view kSettingsFileName = "zindle.conf";

// Everything the file sets.
struct FileSettings {
  FairPlaySettings fairPlay;
  ChatCommandSettings chatCommands;
};

struct SettingsFile {
  bool exists = false;
  FairPlaySettings fairPlay;
  ChatCommandSettings chatCommands;
  std::vector<Finding> findings;  // file kSettingsFileName, line numbers from 1
  // Each setting the file set, by the key that names it alone, and the line
  // that set it last.
  std::map<std::string, int64_t> lines;
};

// Every key the file takes, in the order the reference lists them: a key
// names one setting ("fairplay.max_speed", "fairplay.weapon.3.damage") or
// several at once ("fairplay": every check's mode; "fairplay.damage",
// "fairplay.range", "fairplay.fire_interval_ms": every weapon's).
const std::vector<std::string>& settingsFileKeys();
// The keys of the single settings that key names, in the table's order;
// none for a key the file does not take.
std::vector<std::string> fairPlaySettingsOf(std::string_view key);
// Sets what key names to value (its blanks already cut), by the rules of a
// line of the file. False when the key is unknown (must empty) or the value
// refused (must says what it must be: "off, watch or enforce"); nothing
// changes then.
bool setFairPlaySetting(std::string_view key, std::string_view value, FairPlaySettings& into, std::string& must);
// The same for any key of the file ("chat_commands", "votes.kick" too).
bool setFileSetting(std::string_view key, std::string_view value, FileSettings& into, std::string& must);
// Each single setting's key and value as the file would write it, in the
// table's order: the modes, then "fairplay.max_speed" ... "fairplay.ban_at";
// fileSettingValues then the chat commands' and votes'.
std::vector<std::pair<std::string, std::string>> fairPlayValues(const FairPlaySettings& settings);
std::vector<std::pair<std::string, std::string>> fileSettingValues(const FileSettings& settings);

// The settings the bytes give, starting from the built-in values.
SettingsFile parseSettingsFile(std::string_view bytes);
// The file at path; a missing one gives the built-in values and no finding,
// one that cannot be read a finding.
SettingsFile readSettingsFile(const std::string& path);

// Reads the file into the server's settings, logging each finding and one
// line saying what is in force ("Fair play: ..."). A file that cannot be
// read leaves the settings in force as they are; a missing one gives the
// built-in values, without a line. Then the options and variables that give
// its keys (state.settingOverrides) are put in force over it, each said
// ("fairplay.max_speed set to 12 by --fairplay.max-speed"); a variable whose
// value is refused is a finding, logged, and changes nothing.
void loadSettingsFile(Server& server, const std::string& path);

// The modes in force in a word each, for the log and --check:
// "position enforce, shots watch, ...".
std::string describeFairPlay(const FairPlaySettings& settings);
// "off", or "on, votes map, next, kick": for the log line "Chat commands: ...",
// said when they are on or were.
std::string describeChatCommands(const ChatCommandSettings& settings);

}  // namespace zindle
