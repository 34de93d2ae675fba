// The configuration file: 17 lines, one setting a line, in a fixed order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/server.h"

namespace zindle {

// Reads configPath into the settings, announcing each value as it is stored.
// False when the file cannot be opened (the failure line is logged; start-up
// then waits for Enter and ends).
bool readConfiguration(Server& server);

// A line of the file that an option or an environment variable may give
// instead: every line but the password's (13), which only a file gives.
struct ConfigurationSetting {
  int64_t line = 0;
  std::string_view key;        // "max_players": --max-players and ZINDLE_MAX_PLAYERS
  std::string_view what;       // the setting in a finding: "max players"
  std::string_view announced;  // its name when set: "MaxPlayers set to 12 by --max-players"
  bool text = false;           // a text taken whole; else a whole number from low to high
  int64_t low = 0;
  int64_t high = 0;
  std::string_view unit;  // said after a number when it is set ("seconds"); empty: none
};

// In line order.
const std::vector<ConfigurationSetting>& configurationSettings();
const ConfigurationSetting* configurationSetting(std::string_view key);

// Empty when value may stand for the setting, else why not, in the words of
// the file's check: "game mode 7 is not 1 to 4". A number is written in
// decimal, with nothing around it; a text may hold anything but a line
// break, which no line of the file can.
std::string configurationRefusal(const ConfigurationSetting& setting, std::string_view value);

// The value a line of the file gives, as the server uses it and as the
// check shows it (a text whole, a number in decimal, max players within
// 1..100, the camping lines in the file's seconds and cells); nothing when
// the file has no such line.
std::optional<std::string> configurationFileValue(const ConfigurationSetting& setting,
                                                  const std::vector<Text>& lines);

// After readConfiguration (its "Done!"): the settings that the options and
// the variables give (state.settingOverrides, and state.portFromCommandLine
// as "--port") are put in force, in line order, each said as it is stored
// ("Game mode set to 4 by --mode"), so that echo and logging take effect
// with their own line as in the file. A variable whose value is refused is
// a finding, logged, and the setting keeps the file's value.
void applyConfigurationOverrides(Server& server);

}  // namespace zindle
