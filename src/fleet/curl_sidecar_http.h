// The sidecar's REST API over libcurl, on the loopback interface.
#pragma once

#include "fleet/sidecar_http.h"

namespace zindle {

class CurlSidecarHttp final : public SidecarHttp {
 public:
  explicit CurlSidecarHttp(int64_t port);
  SidecarReply request(const SidecarCall& call, const std::function<bool()>& abandoned) override;

 private:
  std::string base_;
};

}  // namespace zindle
