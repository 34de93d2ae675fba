// A large match history in SQLite, made by SQL in seconds, in the tables the
// server makes: for the commands and pages that must stay quick and small
// whatever the history holds.
#pragma once

#include <cstdint>
#include <string>

namespace zindle::testing {

// Matches of playersPerMatch players each, ten minutes apart and ending
// before now, their names drawn from distinctNames; false with error when
// the file could not be made.
bool makeLargeHistory(const std::string& path, int64_t matches, int64_t playersPerMatch, int64_t distinctNames,
                      std::string& error);

}  // namespace zindle::testing
