// What an SQLite file holds, read by SQLite itself, for the history's tests.
#pragma once

#include <string>
#include <vector>

namespace zindle::testing {

// The rows of a query, columns joined by "|" (NULL as "NULL"); none when the
// file cannot be opened or the query fails. Read-only, waiting up to 2 s for
// a writer.
std::vector<std::string> sqliteRows(const std::string& path, const std::string& sql);

}  // namespace zindle::testing
