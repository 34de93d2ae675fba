#include "storage/map_fingerprint.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "storage/text_file.h"

namespace zindle {

namespace {

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Text hexOf(const unsigned char* digest, unsigned int length) {
  static constexpr char32_t kHex[] = U"0123456789abcdef";
  Text hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

DigestContext newContext() {
  DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (context && EVP_DigestInit_ex(context.get(), EVP_sha3_256(), nullptr) != 1) context.reset();
  return context;
}

Text finish(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest, &length) != 1) return Text();
  return hexOf(digest, length);
}

// The digest of the file read in chunks; empty when it cannot be read.
Text fingerprintOfFile(const std::string& path) {
  if (!canOpenForReading(path)) return Text();
  std::ifstream in(path, std::ios::binary);
  DigestContext context = newContext();
  if (!in || !context) return Text();
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    EVP_DigestUpdate(context.get(), chunk, static_cast<size_t>(in.gcount()));
  }
  return finish(context.get());
}

// File times are wall-clock times, so this compares with the wall clock, not
// with the server's clock.
int64_t wallClockNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// File times tick coarsely (a few milliseconds, seconds on some file
// systems): a file rewritten with the same size within one tick of its stamp
// keeps its stamp. So a stamp counts only once the file had been left alone
// for a while when it was taken; until then every request hashes again.
constexpr int64_t kSettledNs = 3'000'000'000;

bool settled(const MapFingerprintCache& cache) {
  const int64_t lastChange = std::max(cache.stamp.modifiedNs, cache.stamp.changedNs);
  return cache.stampedAtNs - lastChange > kSettledNs;
}

}  // namespace

FileStamp stampOfFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return FileStamp{};
  FileStamp stamp;
  stamp.exists = true;
  stamp.size = static_cast<int64_t>(status.st_size);
  stamp.modifiedNs = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  stamp.changedNs = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
  stamp.inode = static_cast<uint64_t>(status.st_ino);
  stamp.device = static_cast<uint64_t>(status.st_dev);
  return stamp;
}

Text fingerprintOf(std::string_view bytes) {
  DigestContext context = newContext();
  if (!context) return Text();
  EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
  return finish(context.get());
}

void rememberFingerprint(Server& server, const std::string& path, const FileStamp& stamp, std::string_view bytes) {
  MapFingerprintCache& cache = server.state.fingerprintCache;
  cache.path = path;
  cache.stamp = stamp;
  cache.stampedAtNs = wallClockNs();
  cache.fingerprint = stamp.exists ? fingerprintOf(bytes) : Text();
}

Text mapFileFingerprint(Server& server, const std::string& path) {
  MapFingerprintCache& cache = server.state.fingerprintCache;
  const int64_t stampedAtNs = wallClockNs();
  const FileStamp stamp = stampOfFile(path);
  if (!stamp.exists) return Text();
  if (cache.stamp.exists && cache.path == path && cache.stamp == stamp && settled(cache)) return cache.fingerprint;
  Text fingerprint = fingerprintOfFile(path);
  cache.path = path;
  cache.stampedAtNs = stampedAtNs;
  // A file that could not be read is looked at again next time.
  cache.stamp = fingerprint.empty() ? FileStamp{} : stamp;
  cache.fingerprint = fingerprint;
  return fingerprint;
}

}  // namespace zindle
