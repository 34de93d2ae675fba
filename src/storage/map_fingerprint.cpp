#include "storage/map_fingerprint.h"

#include <openssl/evp.h>

#include "storage/text_file.h"

namespace zindle {

namespace {

// A file rewritten with the same size within one tick of its clock (a few
// milliseconds, two seconds on some file systems) keeps its stamp; after
// this long unchanged, a digest made now is the file's for as long as the
// stamp holds.
constexpr int64_t kSettledMs = 3000;
// While a stamp is not settled, requests within this long of the last hash
// share its digest: a crowd of "*CP*" costs one hash, not one each.
constexpr int64_t kSharedDigestMs = 250;

Text hexOf(const unsigned char* digest, unsigned int length) {
  static constexpr char32_t kHex[] = U"0123456789abcdef";
  Text hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

// The digest of an opened file read in chunks; empty when it cannot be read.
Text fingerprintOfFile(ReadableFile& file) {
  FingerprintHasher hasher;
  char chunk[65536];
  int64_t total = 0;
  while (true) {
    const int64_t got = file.read(chunk, sizeof chunk);
    if (got < 0) return Text();
    if (got == 0) break;
    // A file that grows while it is read is bounded all the same.
    total += got;
    if (total > kMaxMapFileBytes) return Text();
    hasher.add(std::string_view(chunk, static_cast<size_t>(got)));
  }
  return hasher.finish();
}

}  // namespace

FingerprintHasher::FingerprintHasher() : context_(EVP_MD_CTX_new()) {
  if (context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha3_256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_);
    context_ = nullptr;
  }
}

FingerprintHasher::~FingerprintHasher() { EVP_MD_CTX_free(context_); }

void FingerprintHasher::add(std::string_view bytes) {
  if (context_ != nullptr) EVP_DigestUpdate(context_, bytes.data(), bytes.size());
}

Text FingerprintHasher::finish() {
  if (context_ == nullptr) return Text();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest, &length) != 1) return Text();
  return hexOf(digest, length);
}

Text fingerprintOf(std::string_view bytes) {
  FingerprintHasher hasher;
  hasher.add(bytes);
  return hasher.finish();
}

void rememberFingerprint(Server& server, const std::string& path, const FileStamp& stamp, const Text& fingerprint) {
  MapFingerprintCache& cache = server.state.fingerprintCache;
  const int64_t now = server.elapsedMs();
  cache.path = path;
  cache.stamp = fingerprint.empty() ? FileStamp{} : stamp;
  cache.firstSeenMs = now;
  cache.hashedAtMs = now;
  cache.fingerprint = fingerprint;
  cache.lookedInPass = -1;
}

namespace {

Text lookAtMapFile(Server& server, const std::string& path) {
  MapFingerprintCache& cache = server.state.fingerprintCache;
  const int64_t now = server.elapsedMs();
  ReadableFile file(path);
  if (file.problem() != FileProblem::none || file.stamp().size > kMaxMapFileBytes) {
    cache = MapFingerprintCache{};
    return Text();
  }
  const bool sameStamp = cache.stamp.exists && cache.path == path && cache.stamp == file.stamp();
  // A changed file is hashed at its first request: a player must not be
  // told the old map's digest for a map the operator has just replaced.
  // Only the operator can change the file, while anyone can ask.
  if (sameStamp && now - cache.hashedAtMs < kSharedDigestMs) return cache.fingerprint;
  if (sameStamp && cache.hashedAtMs - cache.firstSeenMs >= kSettledMs) return cache.fingerprint;
  if (!sameStamp) {
    cache.path = path;
    cache.stamp = file.stamp();
    cache.firstSeenMs = now;
  }
  cache.hashedAtMs = now;
  cache.fingerprint = fingerprintOfFile(file);
  // A file that could not be read is looked at afresh next time.
  if (cache.fingerprint.empty()) cache = MapFingerprintCache{};
  return cache.fingerprint;
}

}  // namespace

Text mapFileFingerprint(Server& server, const std::string& path) {
  // Within one pass the file is not looked at again: a flood of requests
  // costs no system call each, and the answer is at most a pass old.
  MapFingerprintCache& cache = server.state.fingerprintCache;
  const int64_t pass = server.state.passNumber;
  if (cache.lookedInPass == pass && cache.lookedAtPath == path) return cache.lookedFingerprint;
  Text fingerprint = lookAtMapFile(server, path);
  cache.lookedAtPath = path;
  cache.lookedInPass = pass;
  cache.lookedFingerprint = fingerprint;
  return fingerprint;
}

}  // namespace zindle
