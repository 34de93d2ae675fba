// The SHA3-256 digest of some bytes in lower-case hexadecimal, computed here
// independently of the server's own code, to check its map fingerprints.
#pragma once

#include <string>

namespace zindle::testing {

std::string sha3Hex(const std::string& bytes);

}  // namespace zindle::testing
