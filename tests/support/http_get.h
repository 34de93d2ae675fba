// A GET from a status server on loopback, for end-to-end tests.
#pragma once

#include <string>

namespace zindle::testing {

// The body of a GET of the path from 127.0.0.1:port; empty when it failed or
// the answer was not 200. Connecting and reading are bounded to 2 s each.
std::string httpGet(int port, const std::string& path);

}  // namespace zindle::testing
