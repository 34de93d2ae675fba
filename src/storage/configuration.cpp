/*
 * Fills the server's settings in two passes: readConfiguration stores what the file's lines say,
 * then applyConfigurationOverrides stores the values given from outside over them. The order
 * matters, since the first pass writes every setting and would undo the second. The file is taken
 * almost as it stands, while configurationRefusal holds a value to the form and range in
 * kConfigurationSettings. That table's line numbers are also the cases of store, so a new setting
 * needs its place in readConfiguration, in the table and in store.
 */
#include "storage/configuration.h"

#include <algorithm>
#include <charconv>

#include "base/numbers.h"
#include "storage/setting_overrides.h"
#include "storage/text_file.h"

namespace zindle {

bool readConfiguration(Server& server) {
  ServerSettings& settings = server.settings;
  const Text path = fromUtf8(server.state.configPath, InvalidUtf8::questionMark);
  server.logLine(U"Reading " + path + U"...");
  std::optional<std::vector<Text>> lines = readTextLines(server.state.configPath);
  // Only a failed read ends here, before any setting is touched; a file with too few lines goes
  // on, with its missing lines read as empty.
  if (!lines) {
    server.logLine(U"Failed to read " + path + U"! Please run the configurator first! Press enter To quit");
    return false;
  }
  // A missing line reads as empty text, and so as the number 0.
  auto line = [&](size_t number) -> Text { return number <= lines->size() ? (*lines)[number - 1] : Text(); };
  auto integer = [&](size_t number) { return parseInteger(line(number)); };

  // Each value is announced right after it is stored, so echo and logging
  // take effect with their own announcement.
  settings.serverName = line(1);
  server.logLine(U"Server name is " + settings.serverName);
  settings.motd = line(2);
  server.logLine(U"Server MOTD is set to " + settings.motd);
  settings.gameMode = integer(3);
  server.logLine(U"Game mode is " + formatInteger(settings.gameMode));
  settings.echo = integer(4);
  server.logLine(U"Echo is set to " + formatInteger(settings.echo));
  settings.port = integer(5);
  server.logLine(U"Port is " + formatInteger(settings.port));
  // The player table has 100 slots; a value outside 1..100 cannot be held.
  const int64_t maxPlayersRead = integer(6);
  settings.maxPlayers = maxPlayersRead < 1 ? 1 : (maxPlayersRead > kMaxPlayerSlots ? kMaxPlayerSlots : maxPlayersRead);
  server.logLine(U"MaxPlayers is " + formatInteger(maxPlayersRead));
  // The line before gives the number as the file has it, and this one follows only when the limit
  // changed it: 250 is logged as "MaxPlayers is 250", then "MaxPlayers limited to 100".
  if (settings.maxPlayers != maxPlayersRead) {
    server.logLine(U"MaxPlayers limited to " + formatInteger(settings.maxPlayers));
  }
  settings.fragsTillMapChange = integer(7);
  server.logLine(U"Frags till map change is " + formatInteger(settings.fragsTillMapChange));
  settings.timeTillMapChange = integer(8);
  server.logLine(U"Time till map change: " + formatInteger(settings.timeTillMapChange));
  settings.sounds = integer(9);
  server.logLine(U"Sounds are set to " + formatInteger(settings.sounds));
  settings.cheats = integer(10);
  server.logLine(U"Cheats are set to " + formatInteger(settings.cheats));
  settings.logging = integer(11);
  server.logLine(U"Logging is " + formatInteger(settings.logging));
  settings.mapSending = integer(12);
  server.logLine(U"Map sending is " + formatInteger(settings.mapSending));
  // The password is never announced.
  settings.password = line(13);
  settings.announceCamping = integer(14);
  // The file's seconds and cells are kept in thousandths, so 30 is stored, and logged below, as
  // 30000. The file's number has no upper limit here, and the wrapping multiply keeps a huge one
  // from being a signed overflow, which is undefined.
  settings.campingInterval = wrappingMultiply64(integer(15), 1000);
  settings.campingDistance = wrappingMultiply64(integer(16), 1000);
  server.logLine(U"Announce Camping is " + formatInteger(settings.announceCamping) + U"," +
                 formatInteger(settings.campingInterval) + U"," + formatInteger(settings.campingDistance));
  settings.announceToServerList = integer(17);
  server.logLine(U"Announce To Server List is " + formatInteger(settings.announceToServerList));
  server.logLine(U"Done!");
  return true;
}

namespace {

// Nine digits at most, as for the other options: any such number fits
// wherever it goes (the camping lines are multiplied by 1000).
constexpr int64_t kNineDigits = 999999999;

// Rows stand in line order because applyConfigurationOverrides stores and announces in the order
// of the table. Text rows leave the range at 0, 0, which is not looked at for them. A range of
// kNineDigits either way accepts whatever decimalValue can read.
const std::vector<ConfigurationSetting> kConfigurationSettings = {
    {1, "name", "server name", "Server name", true, 0, 0, ""},
    {2, "motd", "message of the day", "Server MOTD", true, 0, 0, ""},
    {3, "mode", "game mode", "Game mode", false, 1, 4, ""},
    {4, "echo", "echo", "Echo", false, 0, 1, ""},
    {5, "port", "port", "Port", false, 1, 65535, ""},
    {6, "max_players", "max players", "MaxPlayers", false, 1, kMaxPlayerSlots, ""},
    {7, "frags_till_map_change", "frags till map change", "Frags till map change", false, -kNineDigits, kNineDigits,
     ""},
    {8, "time_till_map_change", "time till map change", "Time till map change", false, 0, kNineDigits, "minutes"},
    {9, "sounds", "sounds", "Sounds", false, -kNineDigits, kNineDigits, ""},
    {10, "cheats", "cheats", "Cheats", false, -kNineDigits, kNineDigits, ""},
    {11, "logging", "logging", "Logging", false, 0, 1, ""},
    {12, "map_sending", "map sending", "Map sending", false, -kNineDigits, kNineDigits, ""},
    {14, "announce_camping", "announce camping", "Announce camping", false, 0, 1, ""},
    {15, "camping_interval", "camping interval", "Camping interval", false, 0, kNineDigits, "seconds"},
    {16, "camping_distance", "camping distance", "Camping distance", false, 0, kNineDigits, "cells"},
    {17, "announce_to_server_list", "announce to server list", "Announce to server list", false, -kNineDigits,
     kNineDigits, ""},
};

// The range's words, as the check words a line outside it.
std::string outsideText(const ConfigurationSetting& setting, int64_t value) {
  // The special wordings come before the general one. Echo 2 gives "echo 2 is neither 0 nor 1".
  // With kNineDigits as the upper end only a number below 0 can be outside, as decimalValue reads
  // no larger one, so camping interval -5 gives "camping interval -5 is negative".
  const std::string said = std::string(setting.what) + " " + std::to_string(value);
  if (setting.low == 0 && setting.high == 1) return said + " is neither 0 nor 1";
  if (setting.low == 0 && setting.high == kNineDigits) return said + " is negative";
  return said + " is not " + std::to_string(setting.low) + " to " + std::to_string(setting.high);
}

// A decimal whole number, an optional sign and at most nine digits.
std::optional<int64_t> decimalValue(std::string_view value) {
  // The sign is cut off and applied at the end because from_chars takes no plus. "+5" gives 5,
  // while "-", " 5" and an empty value give nothing. Leading zeros count towards the nine digits,
  // so "0000000005" is refused.
  const size_t sign = !value.empty() && (value[0] == '-' || value[0] == '+') ? 1 : 0;
  const std::string_view digits = value.substr(sign);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t number = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return value[0] == '-' ? -number : number;
}

// Puts one value into its setting without checking it: the value must already satisfy
// configurationRefusal for that line. A number that decimalValue cannot read would be an empty
// optional dereferenced here, and max players is not limited again as it is when the file is read.
void store(ServerSettings& settings, int64_t line, const std::string& value) {
  if (line <= 2) {
    (line == 1 ? settings.serverName : settings.motd) = fromUtf8(value, InvalidUtf8::questionMark);
    return;
  }
  const int64_t number = *decimalValue(value);
  switch (line) {
    case 3: settings.gameMode = number; break;
    case 4: settings.echo = number; break;
    case 5: settings.port = number; break;
    case 6: settings.maxPlayers = number; break;
    case 7: settings.fragsTillMapChange = number; break;
    case 8: settings.timeTillMapChange = number; break;
    case 9: settings.sounds = number; break;
    case 10: settings.cheats = number; break;
    case 11: settings.logging = number; break;
    case 12: settings.mapSending = number; break;
    case 14: settings.announceCamping = number; break;
    // The same thousandths as readConfiguration stores. Nine digits times 1000 stay far below the
    // 64-bit limit, so a plain multiply is enough.
    case 15: settings.campingInterval = number * 1000; break;
    case 16: settings.campingDistance = number * 1000; break;
    case 17: settings.announceToServerList = number; break;
    default: break;
  }
}

}  // namespace

const std::vector<ConfigurationSetting>& configurationSettings() { return kConfigurationSettings; }

// Finds the row whose key matches exactly, or null when there is none, as for the password. The
// pointer leads into the constant table and stays valid while the program runs.
const ConfigurationSetting* configurationSetting(std::string_view key) {
  for (const ConfigurationSetting& setting : kConfigurationSettings) {
    if (setting.key == key) return &setting;
  }
  return nullptr;
}

std::string configurationRefusal(const ConfigurationSetting& setting, std::string_view value) {
  if (setting.text) {
    // Anything else passes for a text, an empty one included.
    if (value.find_first_of("\r\n") != std::string_view::npos) {
      return std::string(setting.what) + " holds a line break, which no line of the file can";
    }
    return {};
  }
  const std::optional<int64_t> number = decimalValue(value);
  if (!number) {
    // The refused value is quoted in the message, so it is clipped first and bytes that are not
    // UTF-8 become question marks.
    return std::string(setting.what) + ": \"" +
           toUtf8(clippedForLog(fromUtf8(value, InvalidUtf8::questionMark))) +
           "\" is not a decimal whole number of at most nine digits";
  }
  if (*number < setting.low || *number > setting.high) return outsideText(setting, *number);
  return {};
}

std::optional<std::string> configurationFileValue(const ConfigurationSetting& setting,
                                                  const std::vector<Text>& lines) {
  // Lines count from 1. In a file of five lines max players gives nothing here, although
  // readConfiguration would take the missing line as 0 and raise it to 1.
  if (setting.line > static_cast<int64_t>(lines.size())) return std::nullopt;
  const Text& line = lines[static_cast<size_t>(setting.line - 1)];
  if (setting.text) return toUtf8(line);
  int64_t number = parseInteger(line);
  // The same limits as in readConfiguration, so a 250 in the file is shown as 100, the number in
  // force. The camping lines are not multiplied here and keep the file's units.
  if (setting.line == 6) number = std::clamp<int64_t>(number, 1, kMaxPlayerSlots);
  return toUtf8(formatInteger(number));
}

void applyConfigurationOverrides(Server& server) {
  // A copy, so that adding the port below leaves the list in the server's state as it was.
  std::vector<SettingOverride> given = server.state.settingOverrides;
  if (server.state.portFromCommandLine != 0) {
    given.push_back({"port", std::to_string(server.state.portFromCommandLine), "--port", true});
  }
  std::vector<Finding> refused;
  const std::vector<SettingOverride> inForce = overridesInForce(given, SettingsOf::configuration, refused);
  // Refusals are logged before anything is stored, so these lines still follow the file's echo and
  // logging settings.
  for (const Finding& finding : refused) server.logLine(fromUtf8(formatFinding(finding), InvalidUtf8::questionMark));
  for (const ConfigurationSetting& setting : kConfigurationSettings) {
    const SettingOverride* winner = nullptr;
    for (const SettingOverride& override : inForce) {
      // The loop does not stop at a match: should a key occur twice in inForce, the later entry
      // wins.
      if (override.key == setting.key) winner = &override;
    }
    if (winner == nullptr) continue;
    store(server.settings, setting.line, winner->value);
    Text said = fromUtf8(setting.announced) + U" set to " + fromUtf8(winner->value, InvalidUtf8::questionMark);
    // The message repeats the value as given, with its unit, not as stored: a camping interval of
    // 30 is said as "Camping interval set to 30 seconds" while the setting holds 30000.
    if (!setting.unit.empty()) said += U" " + fromUtf8(setting.unit);
    server.logLine(said + U" by " + fromUtf8(winner->source, InvalidUtf8::questionMark));
  }
}

}  // namespace zindle
