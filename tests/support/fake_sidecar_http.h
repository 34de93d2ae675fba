// The sidecar's HTTP for unit tests of the fleet client: every call recorded
// with the manual clock's time, answered by a function the test sets.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "fleet/sidecar_http.h"

namespace zindle::testing {

struct RecordedSidecarCall {
  int64_t atMs = 0;
  std::string method;
  std::string path;
  std::string body;
};

class FakeSidecarHttp final : public SidecarHttp {
 public:
  explicit FakeSidecarHttp(Clock& clock) : clock_(clock) {}
  SidecarReply request(const SidecarCall& call, const std::function<bool()>& abandoned) override;
  // The lines of streamAnswer's answer are handed over at once, in order.
  SidecarReply stream(const SidecarCall& call, const std::function<bool(const std::string&)>& onLine,
                      const std::function<bool()>& abandoned) override;

  // How each call is answered; by default 200 with "{}".
  std::function<SidecarReply(const SidecarCall&)> answer;
  struct StreamAnswer {
    SidecarReply reply;
    std::vector<std::string> lines;
  };
  // How each stream is answered; by default 200 and no line.
  std::function<StreamAnswer(const SidecarCall&)> streamAnswer;
  // Lines a stream's onLine was given, and how many it took before it said
  // stop (all when it did not).
  size_t linesTaken = 0;
  std::vector<RecordedSidecarCall> calls;

  // The calls whose path starts with the prefix, in order.
  std::vector<RecordedSidecarCall> callsTo(const std::string& pathPrefix) const;
  // "METHOD PATH BODY" of every call whose path starts with the prefix.
  std::vector<std::string> summaries(const std::string& pathPrefix = "/") const;
  void clear() { calls.clear(); }

  static SidecarReply ok() { return {true, false, 200, "{}", ""}; }
  static SidecarReply status(int64_t code, const std::string& body) { return {true, false, code, body, ""}; }
  static SidecarReply refused() {
    return {false, false, 0, "", "Failed to connect to 127.0.0.1 port 9358 after 0 ms: Connection refused"};
  }

 private:
  Clock& clock_;
};

}  // namespace zindle::testing
