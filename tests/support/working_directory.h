// A fresh temporary directory made the working directory for the lifetime of
// the object, for unit tests of code that opens files by relative names.
#pragma once

#include <string>

#include "e2e_harness.h"

namespace zindle::testing {

class InTemporaryDirectory {
 public:
  InTemporaryDirectory();
  ~InTemporaryDirectory();
  InTemporaryDirectory(const InTemporaryDirectory&) = delete;
  InTemporaryDirectory& operator=(const InTemporaryDirectory&) = delete;

  void write(const std::string& name, const std::string& bytes) const { directory_.write(name, bytes); }
  std::string read(const std::string& name) const { return directory_.read(name); }
  bool exists(const std::string& name) const { return directory_.exists(name); }
  void makeDirectory(const std::string& name) const;

 private:
  std::string previous_;
  TempDirectory directory_;
};

class TestServer;

// A rotation of two maps, "a" and "b", 10 x 10 cells, written as files in
// the working directory, with "a" in play.
void playFirstOfTwoMaps(const InTemporaryDirectory& directory, TestServer& test);

// Lines joined with CR LF, each followed by one.
std::string crlfLines(const std::vector<std::string>& lines);

}  // namespace zindle::testing
