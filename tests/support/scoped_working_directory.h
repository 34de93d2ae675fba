// Runs a test inside a fresh temporary directory: the server reads and writes
// its files (maps, "bans.dat", "temp.dat") in the working directory, and
// tests running side by side must not share them.
#pragma once

#include <filesystem>

#include "e2e_harness.h"

namespace zindle::testing {

class ScopedWorkingDirectory {
 public:
  ScopedWorkingDirectory() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(directory.path());
  }
  ~ScopedWorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

  TempDirectory directory;

 private:
  std::filesystem::path previous_;
};

}  // namespace zindle::testing
