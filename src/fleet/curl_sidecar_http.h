// The sidecar's REST API over libcurl, on the loopback interface.
#pragma once

#include "fleet/sidecar_http.h"

namespace zindle {

// Each call makes and frees its own curl handle, so calls running on different threads share no
// transfer state.
class CurlSidecarHttp final : public SidecarHttp {
 public:
  explicit CurlSidecarHttp(int64_t port);
  SidecarReply request(const SidecarCall& call, const std::function<bool()>& abandoned) override;
  SidecarReply stream(const SidecarCall& call, const std::function<bool(const std::string&)>& onLine,
                      const std::function<bool()>& abandoned) override;

 private:
  // A null onLine gathers the answer into the reply's body; otherwise a 2xx answer is handed over
  // line by line.
  SidecarReply perform(const SidecarCall& call, const std::function<bool(const std::string&)>* onLine,
                       const std::function<bool()>& abandoned);

  std::string base_;
};

}  // namespace zindle
