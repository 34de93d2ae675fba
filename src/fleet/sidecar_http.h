// The one way the fleet client reaches the Agones sidecar: a request with a
// JSON body to its REST API on localhost. Behind an interface, so that the
// conversation with the sidecar is tested against a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace zindle {

struct SidecarCall {
  std::string method;  // "POST", "PUT", "PATCH", "GET"
  std::string path;    // "/ready"
  std::string body;    // JSON, sent as application/json
  int64_t limitMs = 0;  // the whole request, connection included; 0 on a stream: none
};

struct SidecarReply {
  // Whether an answer came at all; false on a refused connection, a time-out
  // or an abandoned call, with error saying which.
  bool answered = false;
  bool abandoned = false;
  int64_t status = 0;
  // A 2xx answer whole, up to kLongestLine (a GameServer); of any other,
  // the first few kilobytes, enough to quote it in the log.
  std::string body;
  std::string error;
};

class SidecarHttp {
 public:
  virtual ~SidecarHttp() = default;
  // Blocks until the answer, a failure or the call's limit. abandoned is
  // asked now and then while the call waits: once it answers true the call
  // ends at once with abandoned set, so that a stop is not held up by a
  // sidecar that never answers; empty: never abandoned. Safe to call from
  // two threads at a time.
  virtual SidecarReply request(const SidecarCall& call, const std::function<bool()>& abandoned) = 0;
  // A call answered by a stream of lines (the watch): while the answer's
  // status is 2xx, each complete line is handed to onLine, without its line
  // end, as it arrives; onLine answering false ends the call. A line longer
  // than kLongestLine is dropped whole. Any other status keeps the first
  // kilobytes of its body in the reply, as request does. Blocks until the
  // stream ends, fails, is abandoned or reaches its limit.
  virtual SidecarReply stream(const SidecarCall& call, const std::function<bool(const std::string&)>& onLine,
                              const std::function<bool()>& abandoned) = 0;

  // A GameServer with every label and annotation Kubernetes allows stays
  // well below this: the longest watch line and successful answer kept.
  static constexpr size_t kLongestLine = 1 << 20;
};

}  // namespace zindle
