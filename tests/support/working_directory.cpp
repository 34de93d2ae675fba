/*
 * Moves the whole process into a temporary directory for one test, and writes the small map
 * rotation that rotation tests start from.
 */
#include "working_directory.h"

#include <filesystem>

#include "test_server.h"

namespace zindle::testing {

InTemporaryDirectory::InTemporaryDirectory() : previous_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(directory_.path());
}

// The body runs before directory_ is destroyed, so the process has left the directory by then. The
// error code keeps a failed change from throwing out of a destructor.
InTemporaryDirectory::~InTemporaryDirectory() {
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

void playFirstOfTwoMaps(const InTemporaryDirectory& directory, TestServer& test) {
  for (const char* name : {"a", "b"}) directory.write(std::string(name) + ".dat", mapFileText(name, 10, 10, 0));
  ServerState& state = test.server.state;
  state.mapList[1] = U"a";
  state.mapList[2] = U"b";
  state.mapCount = 2;
  // The list is filled from index 1, and this position has to agree with currentMap.
  state.mapListPosition = 1;
  state.currentMap = U"a";
  test.useOpenMap(10, 10);
}

}  // namespace zindle::testing
