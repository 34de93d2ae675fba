/*
 * Switches the process to a temporary directory and back, and builds CR LF text for test files.
 */
#include "working_directory.h"

#include <filesystem>

namespace zindle::testing {

InTemporaryDirectory::InTemporaryDirectory() : previous_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(directory_.path());
}

InTemporaryDirectory::~InTemporaryDirectory() {
  // Members are destroyed after this body, so the process leaves the directory first; the error
  // code keeps the destructor from throwing.
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

void InTemporaryDirectory::makeDirectory(const std::string& name) const {
  std::filesystem::create_directory(directory_.file(name));
}

std::string crlfLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\r\n";
  return out;
}

}  // namespace zindle::testing
