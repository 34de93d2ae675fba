#include "storage/seed_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zindle {

namespace {

// "what: reason" for an error number taken right after the call that failed,
// before building the text could change errno.
std::string failure(int error, const std::string& what) { return what + ": " + std::strerror(error); }

// Every name in the folder but "." and "..", sorted; false, with the error
// told, when it cannot be read.
bool listNames(const std::string& folder, std::vector<std::string>& names, std::string& error) {
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) {
    const int code = errno;
    error = failure(code, "cannot read the folder " + folder);
    return false;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const int readError = errno;
  ::closedir(directory);
  if (readError != 0) {
    error = failure(readError, "cannot read the folder " + folder);
    return false;
  }
  std::sort(names.begin(), names.end());
  return true;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failed close (a full disk seen late) is told.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool writeAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

enum class Copy { copied, skipped, failed };

// Copies one entry when it is a regular file. It is opened without following
// a link and without blocking, then looked at again through the descriptor:
// what was a file when the folder was listed may be a link or a pipe by now.
Copy copyRegularFile(const std::string& source, const std::string& target, std::string& error) {
  struct stat seen {};
  if (::lstat(source.c_str(), &seen) != 0) {
    const int code = errno;
    error = failure(code, "cannot read " + source);
    return Copy::failed;
  }
  if (!S_ISREG(seen.st_mode)) return Copy::skipped;
  Descriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (in.get() < 0 || ::fstat(in.get(), &opened) != 0) {
    const int code = errno;
    error = failure(code, "cannot read " + source);
    return Copy::failed;
  }
  if (!S_ISREG(opened.st_mode)) return Copy::skipped;
  // The folder is the server's own: it may always read and write the copy.
  const mode_t mode = (opened.st_mode & 0666) | 0600;
  Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (out.get() < 0) {
    const int code = errno;
    error = failure(code, "cannot create " + target);
    return Copy::failed;
  }
  // From here on a failure takes the half-written copy away again.
  const auto failed = [&](int code, const std::string& what) {
    error = failure(code, what);
    ::unlink(target.c_str());
    return Copy::failed;
  };
  char buffer[64 * 1024];
  while (true) {
    const ssize_t count = ::read(in.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const int code = errno;
      return failed(code, "cannot read " + source);
    }
    if (count == 0) break;
    if (!writeAll(out.get(), buffer, static_cast<size_t>(count))) {
      const int code = errno;
      return failed(code, "cannot write " + target);
    }
  }
  if (!out.close()) {
    const int code = errno;
    return failed(code, "cannot write " + target);
  }
  return Copy::copied;
}

}  // namespace

SeedOutcome seedDirectory(const std::string& folder, const std::string& from) {
  SeedOutcome outcome;
  std::vector<std::string> present;
  if (!listNames(folder, present, outcome.error) || !present.empty()) return outcome;
  std::vector<std::string> names;
  if (!listNames(from, names, outcome.error)) return outcome;
  for (const std::string& name : names) {
    const std::string target = folder + "/" + name;
    const Copy copy = copyRegularFile(from + "/" + name, target, outcome.error);
    if (copy == Copy::copied) outcome.copied.push_back(name);
    if (copy != Copy::failed) continue;
    // A half-seeded folder would never be seeded again and would start with
    // a configuration but no maps, say: take back what this run made.
    for (const std::string& copied : outcome.copied) ::unlink((folder + "/" + copied).c_str());
    outcome.copied.clear();
    return outcome;
  }
  return outcome;
}

}  // namespace zindle
