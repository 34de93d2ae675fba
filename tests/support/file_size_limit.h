// A full disk as one process sees it, without a disk to fill: while this
// lives, writes beyond the given file size fail with EFBIG after the part
// that fits went in (the signal such a write raises is ignored meanwhile).
// For the whole process: a test that holds one runs alone in its process,
// as ctest runs each test.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace zindle::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &original_);
    rlimit limit = original_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &original_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit original_{};
  void (*previous_)(int) = nullptr;
  bool ok_ = false;
};

}  // namespace zindle::testing
