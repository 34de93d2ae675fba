// The SHA3-256 fingerprint of a map file, by which a client compares its copy
// of the map with ours. Hashing a large map takes a while, so the digest is
// kept with the file's stamp and made again only when the file has changed.
#pragma once

#include <string_view>

#include "state/server.h"

struct evp_md_ctx_st;

namespace zindle {

// A digest made piece by piece, for a file read in chunks.
class FingerprintHasher {
 public:
  FingerprintHasher();
  ~FingerprintHasher();
  FingerprintHasher(const FingerprintHasher&) = delete;
  FingerprintHasher& operator=(const FingerprintHasher&) = delete;
  void add(std::string_view bytes);
  // Lower-case hexadecimal, 64 digits; empty when the digest failed.
  Text finish();

 private:
  evp_md_ctx_st* context_;
};

// The digest of the bytes in lower-case hexadecimal (64 digits).
Text fingerprintOf(std::string_view bytes);

// Keeps the fingerprint of a file just read from path, with the stamp of the
// file as it was opened: a change during the read shows at the next look.
void rememberFingerprint(Server& server, const std::string& path, const FileStamp& stamp, const Text& fingerprint);

// The fingerprint of the file at path, for a "*CP*". File times cannot be
// trusted (they tick coarsely, and anyone can set them, into the future
// too), so a stamp counts as settled only 3000 ms after the server first saw
// it; the kept digest is used once it was made after that. Until then
// requests share one digest per 250 ms: at most one hash per 250 ms of the
// server's clock for one stamp, however many players ask. A changed stamp is
// hashed at once. Empty when the file cannot be read or is larger than a map
// file may be.
Text mapFileFingerprint(Server& server, const std::string& path);

}  // namespace zindle
