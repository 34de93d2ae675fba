// Checks of the operator's files, read by the same rules as at start-up, for
// "zindle-server --check" and "zindle-map check". Each finding names a file
// and, where it can, a line: values outside what the server uses, a line
// that is not a number where one is expected, a password anyone could know,
// a map whose cell lines do not match its size or that has no free cell, a
// ban that is no IPv4 address.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zindle {

struct Finding {
  std::string file;
  int64_t line = 0;  // 0: the file as a whole
  std::string text;
};

struct FileCheck {
  std::vector<Finding> findings;
  // False once a finding would end start-up (a file that cannot be read, a
  // port that cannot be bound, no usable map).
  bool wouldStart = true;

  void add(const std::string& file, int64_t line, const std::string& text) { findings.push_back({file, line, text}); }
  void addFatal(const std::string& file, int64_t line, const std::string& text) {
    add(file, line, text);
    wouldStart = false;
  }
};

// "config.dat:3: game mode 7 is not 1 to 4", or "file: text" for line 0.
std::string formatFinding(const Finding& finding);

// Returns the port the file gives (nothing when it cannot be read).
// replaced: the lines an option or a variable replaces, each with its name
// ("--port"), which the finding of such a line then names; a port outside
// 1..65535 in the file no longer stops the server when it is replaced. Line
// 13 replaced (by --password-file) is not looked at: the password file is
// checked instead (checkPasswordFile).
std::optional<int64_t> checkConfigurationFile(const std::string& path, FileCheck& check,
                                              const std::map<int64_t, std::string>& replaced = {});
// The remote console's password file: one that cannot be read stops the
// server; an empty or the example's password refuses the remote console.
void checkPasswordFile(const std::string& path, FileCheck& check);
// The list and every map it names (each once).
void checkMapListFile(const std::string& path, FileCheck& check);
// One map file by its path.
void checkMapFile(const std::string& path, FileCheck& check);
void checkBanFile(const std::string& path, FileCheck& check);
void checkLogFile(const std::string& path, FileCheck& check);

// Whether the text is an IPv4 address written as the server writes them:
// four decimal numbers 0 to 255 without leading zeros, joined by ".".
bool isServerWrittenIpv4(std::string_view text);

}  // namespace zindle
