#include "storage/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zindle {

std::optional<std::string_view> ByteLineCursor::next() {
  if (at_ >= bytes_.size()) return std::nullopt;
  size_t end = at_;
  while (end < bytes_.size() && bytes_[end] != '\r' && bytes_[end] != '\n') ++end;
  const std::string_view line = bytes_.substr(at_, end - at_);
  const bool crlf = end + 1 < bytes_.size() && bytes_[end] == '\r' && bytes_[end + 1] == '\n';
  at_ = end + (crlf ? 2 : 1);
  return line;
}

std::vector<std::string_view> splitByteLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  ByteLineCursor cursor(bytes);
  while (std::optional<std::string_view> line = cursor.next()) lines.push_back(*line);
  return lines;
}

std::vector<Text> splitLines(std::string_view bytes) {
  std::vector<Text> lines;
  for (std::string_view line : splitByteLines(bytes)) lines.push_back(fromUtf8(line, InvalidUtf8::questionMark));
  return lines;
}

std::string describe(FileProblem problem) {
  switch (problem) {
    case FileProblem::none:
      return "";
    case FileProblem::notFound:
      return "not found";
    case FileProblem::cannotBeRead:
      return "cannot be read";
    case FileProblem::tooLarge:
      return "too large";
  }
  return "";
}

ReadableFile::ReadableFile(const std::string& path) {
  if (path.empty()) {
    problem_ = FileProblem::notFound;
    return;
  }
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor_ < 0) {
    problem_ = errno == ENOENT || errno == ENOTDIR ? FileProblem::notFound : FileProblem::cannotBeRead;
    return;
  }
  struct stat status {};
  if (::fstat(descriptor_, &status) != 0) {
    problem_ = FileProblem::cannotBeRead;
    return;
  }
  if (S_ISDIR(status.st_mode)) {
    problem_ = FileProblem::notFound;
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    problem_ = FileProblem::cannotBeRead;
    return;
  }
  stamp_.exists = true;
  stamp_.size = static_cast<int64_t>(status.st_size);
  stamp_.modifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  stamp_.changedNs = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  stamp_.inode = static_cast<uint64_t>(status.st_ino);
  stamp_.device = static_cast<uint64_t>(status.st_dev);
}

ReadableFile::~ReadableFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

int64_t ReadableFile::read(char* into, size_t size) {
  if (problem_ != FileProblem::none) return -1;
  while (true) {
    const ssize_t got = ::read(descriptor_, into, size);
    if (got >= 0) return static_cast<int64_t>(got);
    if (errno != EINTR) return -1;
  }
}

FileProblem readFileBytes(const std::string& path, int64_t maxBytes, std::string& bytes) {
  bytes.clear();
  ReadableFile file(path);
  if (file.problem() != FileProblem::none) return file.problem();
  if (file.stamp().size > maxBytes) return FileProblem::tooLarge;
  try {
    bytes.reserve(static_cast<size_t>(file.stamp().size));
    // Read to the end, not to the size seen at opening: a file that grows
    // meanwhile is still bounded by maxBytes.
    char chunk[65536];
    while (true) {
      const int64_t got = file.read(chunk, sizeof chunk);
      if (got < 0) return FileProblem::cannotBeRead;
      if (got == 0) return FileProblem::none;
      if (static_cast<int64_t>(bytes.size()) + got > maxBytes) {
        bytes.clear();
        return FileProblem::tooLarge;
      }
      bytes.append(chunk, static_cast<size_t>(got));
    }
  } catch (const std::bad_alloc&) {
    bytes.clear();
    bytes.shrink_to_fit();
    return FileProblem::tooLarge;
  }
}

bool canOpenForReading(const std::string& path) { return ReadableFile(path).problem() == FileProblem::none; }

std::optional<std::vector<Text>> readTextLines(const std::string& path, FileProblem* problem) {
  std::string bytes;
  const FileProblem found = readFileBytes(path, kMaxTextFileBytes, bytes);
  if (problem != nullptr) *problem = found;
  if (found != FileProblem::none) return std::nullopt;
  // Millions of empty lines make a large table even from a small file.
  try {
    return splitLines(bytes);
  } catch (const std::bad_alloc&) {
    if (problem != nullptr) *problem = FileProblem::tooLarge;
    return std::nullopt;
  }
}

std::string appendLine(const std::string& path, TextView line) {
  auto failed = [&path](int error) { return path + " cannot be written (" + std::strerror(error) + ")"; };
  if (path.empty()) return "no file is named";
  std::FILE* file = std::fopen(path.c_str(), "a+b");
  if (file == nullptr) return failed(errno);
  bool needsLineEnd = false;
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
  errno = 0;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  int error = errno;
  // A full disk often shows only when the buffer is flushed at closing.
  const bool closed = std::fclose(file) == 0;
  if (written && closed) return "";
  if (error == 0) error = errno != 0 ? errno : EIO;
  return failed(error);
}

namespace {

// 0 when every byte is written, else the error.
int writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return 0;
}

// Where the file really is: renaming over a symbolic link would replace the
// link, and the file it names would keep the old content.
std::string realFile(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// Makes a rename in the folder survive a crash; a file system that cannot
// flush a folder still has the rename, so a failure changes nothing.
void flushFolderOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  ::fsync(descriptor);
  ::close(descriptor);
}

}  // namespace

std::string replaceFile(const std::string& path, std::string_view bytes) {
  auto failed = [&path](int error) { return path + " cannot be written (" + std::strerror(error) + ")"; };
  if (path.empty()) return "no file is named";
  const std::string target = realFile(path);
  struct stat old {};
  const bool existed = ::stat(target.c_str(), &old) == 0;
  // A name of its own, so that no other file is ever overwritten; one left
  // by a crash before the rename is all that a crash can leave behind.
  std::string temporary = target + ".XXXXXX";
  const int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) return failed(errno);
  int error = 0;
  if (existed && ::fchmod(descriptor, old.st_mode & 07777) != 0) error = errno;
  if (error == 0) error = writeAll(descriptor, bytes);
  // Flushed before the rename: otherwise a crash just after it could leave
  // the new name on a file whose bytes never reached the disk.
  if (error == 0 && ::fsync(descriptor) != 0) error = errno;
  if (::close(descriptor) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failed(error);
  }
  flushFolderOf(target);
  return "";
}

}  // namespace zindle
