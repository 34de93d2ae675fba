// Filling an empty working folder from a folder of defaults. A container's
// volume starts out empty, and the server should still come up on its first
// start with the example configuration and maps; from then on the files are
// the operator's. So only a folder with no entries at all is filled: one
// holding anything, even a hidden file or an empty folder, is left alone at
// this start and every later one.
#pragma once

#include <string>
#include <vector>

namespace zindle {

struct SeedOutcome {
  // The names copied, in order; empty when the folder held something.
  std::vector<std::string> copied;
  // Non-empty when seeding failed; the files it had copied are removed
  // again, so the next start finds the folder empty and tries once more.
  std::string error;
};

// Copies every regular file of from (not what a symbolic link names, nor a
// folder, pipe or device) into folder when folder has no entries. A file is
// never overwritten: one that appears meanwhile fails the seeding.
SeedOutcome seedDirectory(const std::string& folder, const std::string& from);

}  // namespace zindle
