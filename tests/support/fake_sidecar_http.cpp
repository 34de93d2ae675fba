/*
 * Stands in for the HTTP layer by noting each call and then asking the test's function for the
 * reply. Calls are noted first, so that function already finds its own call in calls. Both
 * request() and stream() add to the same list, which callsTo() and summaries() filter.
 */
#include "fake_sidecar_http.h"

namespace zindle::testing {

SidecarReply FakeSidecarHttp::request(const SidecarCall& call, const std::function<bool()>& /*abandoned*/) {
  calls.push_back({clock_.elapsedMs(), call.method, call.path, call.body});
  return answer ? answer(call) : ok();
}

SidecarReply FakeSidecarHttp::stream(const SidecarCall& call, const std::function<bool(const std::string&)>& onLine,
                                     const std::function<bool()>& /*abandoned*/) {
  calls.push_back({clock_.elapsedMs(), call.method, call.path, call.body});
  StreamAnswer streamed = streamAnswer ? streamAnswer(call) : StreamAnswer{ok(), {}};
  // Lines are handed over only for an answered 2xx reply; otherwise the caller gets just the
  // reply.
  if (streamed.reply.answered && streamed.reply.status >= 200 && streamed.reply.status < 300) {
    for (const std::string& line : streamed.lines) {
      // Counted before onLine decides, so the line it stops at is included.
      ++linesTaken;
      if (!onLine(line)) break;
    }
  }
  return streamed.reply;
}

std::vector<RecordedSidecarCall> FakeSidecarHttp::callsTo(const std::string& pathPrefix) const {
  std::vector<RecordedSidecarCall> found;
  for (const RecordedSidecarCall& call : calls) {
    if (call.path.rfind(pathPrefix, 0) == 0) found.push_back(call);
  }
  return found;
}

std::vector<std::string> FakeSidecarHttp::summaries(const std::string& pathPrefix) const {
  std::vector<std::string> found;
  for (const RecordedSidecarCall& call : callsTo(pathPrefix)) {
    found.push_back(call.method + " " + call.path + " " + call.body);
  }
  return found;
}

}  // namespace zindle::testing
