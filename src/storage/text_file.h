// Reading the server's plain text files: UTF-8, a line ends at CR LF, a lone
// LF or a lone CR, no byte-order mark skipped, and lines are read for as long
// as the file has bytes left (a final line end adds no empty line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "state/state.h"

namespace zindle {

// The most a configuration, map list or ban list file may hold: far beyond
// any real one, and small enough that reading it can never exhaust memory.
constexpr int64_t kMaxTextFileBytes = 16 * 1024 * 1024;
// The most a map file may hold. The largest map, 4096 x 4096 cells, takes
// about 50 MB with one short number a line; this leaves room for long ones
// and keeps a load or a fingerprint within about a second.
constexpr int64_t kMaxMapFileBytes = 256 * 1024 * 1024;

// Why a file could not be read.
enum class FileProblem { none, notFound, cannotBeRead, tooLarge };

// The operator's words for a problem: "not found", "cannot be read", "too
// large".
std::string describe(FileProblem problem);

// A file opened for reading. Only a regular file counts: a directory holds
// no lines, and a pipe or a device (a map name leading to /dev/zero or to a
// FIFO) would block the server or never end. The open itself never blocks.
class ReadableFile {
 public:
  explicit ReadableFile(const std::string& path);
  ~ReadableFile();
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;

  FileProblem problem() const { return problem_; }
  // The stamp of the file actually opened, whatever the path names later.
  const FileStamp& stamp() const { return stamp_; }
  // Up to size bytes; 0 at the end; below 0 when reading failed.
  int64_t read(char* into, size_t size);

 private:
  int descriptor_ = -1;
  FileProblem problem_ = FileProblem::none;
  FileStamp stamp_;
};

// The whole file, refused (tooLarge) when it holds more than maxBytes, so
// that no file can make the server allocate without bound.
FileProblem readFileBytes(const std::string& path, int64_t maxBytes, std::string& bytes);

// The lines of the file, or nothing when it cannot be read (missing, no
// regular file, larger than kMaxTextFileBytes); problem, when given, says why.
std::optional<std::vector<Text>> readTextLines(const std::string& path, FileProblem* problem = nullptr);

// The lines of a text held in memory, by the same rules.
std::vector<Text> splitLines(std::string_view bytes);
// The same lines as raw bytes, views into the text: for files too large to
// decode line by line (a map of 4096 x 4096 cells has 16 million lines).
std::vector<std::string_view> splitByteLines(std::string_view bytes);

// The same lines one at a time, without a table of them.
class ByteLineCursor {
 public:
  explicit ByteLineCursor(std::string_view bytes) : bytes_(bytes) {}
  // The next line; nothing once the bytes are used up.
  std::optional<std::string_view> next();

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

// Whether the file can be opened for reading (a regular file only).
bool canOpenForReading(const std::string& path);

// Appends one line ending in CR LF, on a line of its own even when the file's
// last line has no line end. Empty when written; otherwise why not, in the
// operator's words ("bans.dat cannot be written (Permission denied)").
std::string appendLine(const std::string& path, TextView line);

// Gives the file the bytes as its whole content in one step: they are
// written to a new file beside it (beside the file itself when path is a
// symbolic link), flushed to the disk and renamed over it, so that a crash at
// any moment leaves the old content or the new, never a part. The file keeps
// its permissions. Empty when done; otherwise why not, as appendLine says it.
std::string replaceFile(const std::string& path, std::string_view bytes);

}  // namespace zindle
