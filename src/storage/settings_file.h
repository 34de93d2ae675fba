// zindle.conf: the server's own settings beyond the seventeen lines of
// config.dat, one "key = value" a line, "#" beginning a comment. Without
// the file every setting keeps its built-in value, so a server started
// without it behaves as it always has. It is read at start-up and again on
// SIGHUP, and checked by --check through the same reader. A line the
// server cannot use is a finding; the setting keeps its value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "state/server.h"
#include "storage/file_check.h"

namespace zindle {

constexpr std::string_view kSettingsFileName = "zindle.conf";

struct SettingsFile {
  bool exists = false;
  FairPlaySettings fairPlay;
  std::vector<Finding> findings;  // file kSettingsFileName, line numbers from 1
};

// The settings the bytes give, starting from the built-in values.
SettingsFile parseSettingsFile(std::string_view bytes);
// The file at path; a missing one gives the built-in values and no finding,
// one that cannot be read a finding.
SettingsFile readSettingsFile(const std::string& path);

// Reads the file into the server's settings, logging each finding and one
// line saying what is in force ("Fair play: ..."). A file that cannot be
// read leaves the settings in force as they are; a missing one gives the
// built-in values, without a line.
void loadSettingsFile(Server& server, const std::string& path);

// For --check.
void checkSettingsFile(const std::string& path, FileCheck& check);

// The modes in force in a word each, for the log and --check:
// "position enforce, shots watch, ...".
std::string describeFairPlay(const FairPlaySettings& settings);

}  // namespace zindle
