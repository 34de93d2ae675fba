// The remote console's password in a file of its own (--password-file), so
// that it can come from a secret store (a Kubernetes Secret mounted as a
// file) instead of line 13 of config.dat. Never from the command line or the
// environment, where other users and tools can read it.
#pragma once

#include <optional>
#include <string>

#include "base/text.h"

namespace zindle {

// The file's first line without its line end (an empty file gives an empty
// password). Nothing when the file cannot be read, with why in error ("not
// found", "cannot be read", "too large"), which never quotes the file.
std::optional<Text> readPasswordFile(const std::string& path, std::string& error);

}  // namespace zindle
