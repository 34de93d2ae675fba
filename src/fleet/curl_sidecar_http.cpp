#include "fleet/curl_sidecar_http.h"

#include <algorithm>

#include "net/curl_library.h"

namespace zindle {

namespace {

// The sidecar is on the same host: a connection that is not made within a
// second will not be made.
constexpr int64_t kConnectLimitMs = 1000;
// Enough of an error answer to quote it in the log; the rest is dropped.
constexpr size_t kKeptAnswerBytes = 4096;

size_t keepAnswer(char* data, size_t size, size_t count, void* target) {
  auto* answer = static_cast<std::string*>(target);
  const size_t bytes = size * count;
  answer->append(data, std::min(bytes, kKeptAnswerBytes - std::min(answer->size(), kKeptAnswerBytes)));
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
  const long limit = static_cast<long>(std::max<int64_t>(call.limitMs, 1));
  char error[CURL_ERROR_SIZE] = {};
  library->easySetopt(curl, CURLOPT_URL, url.c_str());
  library->easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  // A proxy named in the environment is for the outside world, never for
  // the pod's own sidecar.
  library->easySetopt(curl, CURLOPT_PROXY, "");
  library->easySetopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  library->easySetopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
  library->easySetopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  library->easySetopt(curl, CURLOPT_HTTPHEADER, headers);
  library->easySetopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(limit, static_cast<long>(kConnectLimitMs)));
  library->easySetopt(curl, CURLOPT_TIMEOUT_MS, limit);
  // No signals: the other threads share the process.
  library->easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
  library->easySetopt(curl, CURLOPT_WRITEFUNCTION, keepAnswer);
  library->easySetopt(curl, CURLOPT_WRITEDATA, &reply.body);
  library->easySetopt(curl, CURLOPT_NOPROGRESS, 0L);
  library->easySetopt(curl, CURLOPT_XFERINFOFUNCTION, checkAbandoned);
  library->easySetopt(curl, CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(&abandoned)));
  library->easySetopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode outcome = library->easyPerform(curl);
  long status = 0;
  if (outcome == CURLE_OK && library->easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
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
