/*
 * Hashes the bytes in one OpenSSL call and spells each as two digits, high half first, so 0x0A
 * becomes "0a"; failure yields text matching no digest.
 */
#include "digest.h"

#include <openssl/evp.h>

namespace zindle::testing {

std::string sha3Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha3_256(), nullptr) != 1) return "digest failed";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace zindle::testing
