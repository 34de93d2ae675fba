/*
 * Turns bytes into lines and adds single lines to files. One scanner finds the line ends; the
 * decoding step works on its views, and the file reader passes the whole content to that step, so
 * files and texts in memory split alike. Appending uses its own stream and looks at the last byte
 * before it writes.
 */
#include "storage/text_file.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace zindle {

std::vector<std::string_view> splitByteLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = at;
    while (end < bytes.size() && bytes[end] != '\r' && bytes[end] != '\n') ++end;
    lines.push_back(bytes.substr(at, end - at));
    // A pair is stepped over as one end: "a\r\n\r\nb" gives "a", "" and "b".
    const bool crlf = end + 1 < bytes.size() && bytes[end] == '\r' && bytes[end + 1] == '\n';
    at = end + (crlf ? 2 : 1);
  }
  return lines;
}

std::vector<Text> splitLines(std::string_view bytes) {
  std::vector<Text> lines;
  for (std::string_view line : splitByteLines(bytes)) lines.push_back(fromUtf8(line, InvalidUtf8::questionMark));
  return lines;
}

bool canOpenForReading(const std::string& path) {
  if (path.empty()) return false;
  struct stat info {};
  // A directory opens on some systems but holds no lines to read.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return false;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// An empty file gives an empty list, not nullopt; readMapList words its refusal by that
// difference.
std::optional<std::vector<Text>> readTextLines(const std::string& path) {
  if (!canOpenForReading(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return splitLines(bytes);
}

bool appendLine(const std::string& path, TextView line) {
  std::FILE* file = std::fopen(path.c_str(), "a+b");
  if (file == nullptr) return false;
  bool needsLineEnd = false;
  // The seek fails on an empty file, so its first line gets no line end in front.
  if (std::fseek(file, -1, SEEK_END) == 0) {
    int last = std::fgetc(file);
    needsLineEnd = last != '\n' && last != '\r' && last != EOF;
  }
  // Reading and then writing the same stream needs a positioning call in
  // between; in append mode the write lands at the end anyway.
  std::fseek(file, 0, SEEK_END);
  std::string bytes = needsLineEnd ? "\r\n" : "";
  bytes += toUtf8(line);
  bytes += "\r\n";
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closing flushes the buffer, so a write error may show only here.
  return std::fclose(file) == 0 && written;
}

}  // namespace zindle
