// Reading the server's plain text files: UTF-8, a line ends at CR LF, a lone
// LF or a lone CR, no byte-order mark skipped, and lines are read for as long
// as the file has bytes left (a final line end adds no empty line).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace zindle {

// The lines of the file, or nothing when it cannot be opened for reading.
std::optional<std::vector<Text>> readTextLines(const std::string& path);

// The lines of a text held in memory, by the same rules.
std::vector<Text> splitLines(std::string_view bytes);
// The same lines as raw bytes, views into the text: for files too large to
// decode line by line (a map of 4096 x 4096 cells has 16 million lines).
std::vector<std::string_view> splitByteLines(std::string_view bytes);

// Whether the file can be opened for reading.
bool canOpenForReading(const std::string& path);

// Appends one line ending in CR LF, on a line of its own even when the file's
// last line has no line end. False when the file cannot be opened or written.
bool appendLine(const std::string& path, TextView line);

}  // namespace zindle
