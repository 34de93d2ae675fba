#include "version/version_check.h"

#include <cstdio>
#include <functional>
#include <unistd.h>

#include "net/curl_library.h"
#include "storage/text_file.h"

namespace zindle {

namespace {

constexpr const char* kTemporaryFile = "temp.dat";
constexpr const char* kVersionPath = "/infofiles/zindleserverversion.txt";
constexpr const char* kUserAgent = "Mozilla/5.0 Gecko/41.0 Firefox/41.0";
// The check blocks the main loop: it must never hold the game for long.
constexpr long kConnectLimitMs = 3000;
constexpr long kTransferLimitMs = 5000;
// A version file is one short line; a larger body is not one, and neither
// the disk nor memory takes more than this of it.
constexpr size_t kMaxVersionFileBytes = 64 * 1024;

struct Download {
  std::FILE* file = nullptr;
  size_t written = 0;
};

// Returning less than was handed in makes libcurl break the transfer off.
size_t writeToFile(char* data, size_t size, size_t count, void* target) {
  auto* download = static_cast<Download*>(target);
  const size_t bytes = size * count;
  if (download->written + bytes > kMaxVersionFileBytes) return 0;
  download->written += bytes;
  return std::fwrite(data, 1, bytes, download->file);
}

// libcurl asks at least about once a second while a transfer runs; a stop
// asked meanwhile breaks it off, since the check holds the main loop and a
// stop must end the server within 5 s.
int breakOffOnStop(void* stopRequested, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& stop = *static_cast<const std::function<bool()>*>(stopRequested);
  return stop && stop() ? 1 : 0;
}

// Fetches the version file into temp.dat (created or emptied first). False
// when the transfer failed: no file, no connection, a limit passed, the
// transfer broken off (by the size limit or a stop), or an answer other than
// 200: an error page is no version file, and reading it as one would switch
// the recount off.
bool fetchVersionFile(const std::string& host, const std::function<bool()>& stopRequested) {
  std::FILE* file = std::fopen(kTemporaryFile, "wb");
  if (file == nullptr) return false;
  const CurlLibrary* library = curlLibrary();
  CURL* curl = library != nullptr ? library->easyInit() : nullptr;
  bool fetched = false;
  if (curl != nullptr) {
    const std::string url = "http://" + host + kVersionPath;
    library->easySetopt(curl, CURLOPT_URL, url.c_str());
    library->easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    library->easySetopt(curl, CURLOPT_USERAGENT, kUserAgent);
    library->easySetopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    library->easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
    library->easySetopt(curl, CURLOPT_TIMEOUT_MS, kTransferLimitMs);
    // No signals: the console thread shares the process.
    library->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
    library->easySetopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
    Download download{file, 0};
    library->easySetopt(curl, CURLOPT_WRITEDATA, &download);
    library->easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
    library->easySetopt(curl, CURLOPT_XFERINFOFUNCTION, breakOffOnStop);
    library->easySetopt(curl, CURLOPT_XFERINFODATA,
                        const_cast<void*>(static_cast<const void*>(&stopRequested)));
    long status = 0;
    fetched = library->easyPerform(curl) == CURLE_OK &&
              library->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
    library->easyCleanup(curl);
  }
  if (std::fclose(file) != 0) fetched = false;
  return fetched;
}

// The first line of temp.dat by the server's line rules; empty when the file
// is empty or cannot be read. Only the bytes up to the first line end are
// read: the rest of a large body never needs memory.
Text firstLineOfTemporaryFile() {
  std::FILE* file = std::fopen(kTemporaryFile, "rb");
  if (file == nullptr) return Text();
  std::string bytes;
  for (int c = std::fgetc(file); c != EOF && c != '\r' && c != '\n' && bytes.size() < kMaxVersionFileBytes;
       c = std::fgetc(file)) {
    bytes.push_back(static_cast<char>(c));
  }
  std::fclose(file);
  std::vector<Text> lines = splitLines(bytes);
  return lines.empty() ? Text() : lines.front();
}

// unlink, not remove: a directory that happens to bear the name is left alone.
void removeTemporaryFile() { ::unlink(kTemporaryFile); }

}  // namespace

void checkVersion(Server& server) {
  // Without a host there is nothing to check: said once, then silence.
  if (server.state.versionServerHost.empty()) {
    if (!server.state.versionCheckOffLogged) server.logLine(U"Version check off");
    server.state.versionCheckOffLogged = true;
    return;
  }
  server.logLine(U"Checking version");
  if (!fetchVersionFile(server.state.versionServerHost, server.stopRequested)) {
    removeTemporaryFile();
    server.counters.versionCheckOutcome = 3;
    server.logLine(
        U"Unable to find version file on server. Cannot check if your version of the Brova server is out of date.",
        {.level = LogLevel::warning});
    return;
  }
  const Text publishedVersion = firstLineOfTemporaryFile();
  removeTemporaryFile();
  if (publishedVersion == server.state.serverVersion) {
    server.counters.versionCheckOutcome = 1;
    server.logLine(U"Version OK");
    return;
  }
  server.logLine(
      U"You appear not to be running the latest version of the Brova server. Clients using another version will not "
      U"be able to connect.",
      {.level = LogLevel::warning});
  server.state.recountTime = -1;
  server.counters.versionCheckOutcome = 2;
}

}  // namespace zindle
