#include "fleet/curl_sidecar_http.h"

#include <algorithm>
#include <cstring>

#include "net/curl_library.h"

namespace zindle {

namespace {

// The sidecar is on the same host: a connection that is not made within a
// second will not be made.
constexpr int64_t kConnectLimitMs = 1000;
// Enough of an error answer to quote it in the log; the rest is dropped.
// A successful one is kept up to SidecarHttp::kLongestLine.
constexpr size_t kKeptAnswerBytes = 4096;

// What a call's answer is written into: its first kilobytes, or, on a
// stream whose status says it is one, its lines handed over as they come.
struct Answer {
  const CurlLibrary* library = nullptr;
  CURL* curl = nullptr;
  const std::function<bool(const std::string&)>* onLine = nullptr;
  std::string* kept = nullptr;
  std::string partial;       // the line being read
  bool overlong = false;     // the line being read is past the limit: dropped
  bool stoppedByLine = false;
};

void keep(std::string& kept, const char* data, size_t bytes, size_t limit) {
  kept.append(data, std::min(bytes, limit - std::min(kept.size(), limit)));
}

bool successful(Answer& answer) {
  long status = 0;
  return answer.library->easyGetinfo(answer.curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 200 &&
         status < 300;
}

// Returning less than was given ends the call (CURLE_WRITE_ERROR).
size_t takeAnswer(char* data, size_t size, size_t count, void* target) {
  auto& answer = *static_cast<Answer*>(target);
  const size_t bytes = size * count;
  const bool success = successful(answer);
  if (answer.onLine == nullptr || !success) {
    keep(*answer.kept, data, bytes, success ? SidecarHttp::kLongestLine : kKeptAnswerBytes);
    return bytes;
  }
  for (size_t at = 0; at < bytes;) {
    const char* end = static_cast<const char*>(std::memchr(data + at, '\n', bytes - at));
    const size_t length = (end != nullptr ? static_cast<size_t>(end - data) : bytes) - at;
    if (!answer.overlong && answer.partial.size() + length <= SidecarHttp::kLongestLine) {
      answer.partial.append(data + at, length);
    } else {
      answer.overlong = true;
      answer.partial.clear();
    }
    if (end == nullptr) break;
    at += length + 1;
    if (!answer.overlong) {
      if (!answer.partial.empty() && answer.partial.back() == '\r') answer.partial.pop_back();
      if (!answer.partial.empty() && !(*answer.onLine)(answer.partial)) {
        answer.stoppedByLine = true;
        return 0;
      }
    }
    answer.partial.clear();
    answer.overlong = false;
  }
  return bytes;
}

// libcurl asks this at least once a second while a call waits; non-zero
// ends the call.
int checkAbandoned(void* abandoned, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& asked = *static_cast<const std::function<bool()>*>(abandoned);
  return asked && asked() ? 1 : 0;
}

}  // namespace

// 127.0.0.1 rather than "localhost": the sidecar listens on IPv4 loopback,
// and no name is looked up.
CurlSidecarHttp::CurlSidecarHttp(int64_t port) : base_("http://127.0.0.1:" + std::to_string(port)) {}

SidecarReply CurlSidecarHttp::request(const SidecarCall& call, const std::function<bool()>& abandoned) {
  return perform(call, nullptr, abandoned);
}

SidecarReply CurlSidecarHttp::stream(const SidecarCall& call, const std::function<bool(const std::string&)>& onLine,
                                     const std::function<bool()>& abandoned) {
  return perform(call, &onLine, abandoned);
}

SidecarReply CurlSidecarHttp::perform(const SidecarCall& call, const std::function<bool(const std::string&)>* onLine,
                                      const std::function<bool()>& abandoned) {
  SidecarReply reply;
  const CurlLibrary* library = curlLibrary();
  CURL* curl = library != nullptr ? library->easyInit() : nullptr;
  if (curl == nullptr) {
    reply.error = "libcurl could not be loaded";
    return reply;
  }
  curl_slist* headers = library->slistAppend(nullptr, "Content-Type: application/json");
  // Without this libcurl may wait for a "100 Continue" before the body.
  if (headers != nullptr) headers = library->slistAppend(headers, "Expect:");
  const std::string url = base_ + call.path;
  // A stream without a limit waits as long as the sidecar keeps it open.
  const long limit = call.limitMs <= 0 && onLine != nullptr ? 0L : static_cast<long>(std::max<int64_t>(call.limitMs, 1));
  char error[CURL_ERROR_SIZE] = {};
  Answer answer;
  answer.library = library;
  answer.curl = curl;
  answer.onLine = onLine;
  answer.kept = &reply.body;
  library->easySetopt(curl, CURLOPT_URL, url.c_str());
  library->easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  // A proxy named in the environment is for the outside world, never for
  // the pod's own sidecar.
  library->easySetopt(curl, CURLOPT_PROXY, "");
  if (call.method == "GET") {
    library->easySetopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    library->easySetopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    library->easySetopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
    library->easySetopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  }
  library->easySetopt(curl, CURLOPT_HTTPHEADER, headers);
  library->easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                      limit == 0 ? static_cast<long>(kConnectLimitMs) : std::min(limit, static_cast<long>(kConnectLimitMs)));
  library->easySetopt(curl, CURLOPT_TIMEOUT_MS, limit);
  // No signals: the other threads share the process.
  library->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
  library->easySetopt(curl, CURLOPT_WRITEFUNCTION, takeAnswer);
  library->easySetopt(curl, CURLOPT_WRITEDATA, &answer);
  library->easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
  library->easySetopt(curl, CURLOPT_XFERINFOFUNCTION, checkAbandoned);
  library->easySetopt(curl, CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(&abandoned)));
  library->easySetopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode outcome = library->easyPerform(curl);
  long status = 0;
  const bool ended = outcome == CURLE_OK || (outcome == CURLE_WRITE_ERROR && answer.stoppedByLine);
  if (ended && library->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
    reply.answered = true;
    reply.status = status;
  } else {
    reply.abandoned = outcome == CURLE_ABORTED_BY_CALLBACK;
    reply.error = error[0] != '\0' ? error : library->easyStrerror(outcome);
  }
  library->easyCleanup(curl);
  library->slistFreeAll(headers);
  return reply;
}

}  // namespace zindle
