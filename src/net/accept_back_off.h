// When accept fails because no descriptor is free, the connection stays
// queued and the listening socket stays readable, so a loop that simply polls
// again spins at full speed until a descriptor frees up, starving the threads
// that would free one. While none is free, the listener is left out of the
// poll and tried again only every kRetryMs: at most 10 attempts a second.
#pragma once

#include <cstdint>

namespace zindle {

class AcceptBackOff {
 public:
  static constexpr int64_t kRetryMs = 100;

  // Accepting failed at nowMs in a way that would fail again at once: no
  // descriptor (or no memory) free.
  void failed(int64_t nowMs) {
    waiting_ = true;
    retryAtMs_ = nowMs + kRetryMs;
  }
  // Accepting worked: no more waiting.
  void succeeded() { waiting_ = false; }

  // Whether the listener belongs in the poll set now.
  bool mayTry(int64_t nowMs) const { return !waiting_ || nowMs >= retryAtMs_; }
  // How long a poll may wait: -1 (for ever) when the listener is in the set,
  // else until the next attempt is due.
  int pollTimeoutMs(int64_t nowMs) const {
    if (mayTry(nowMs)) return -1;
    return static_cast<int>(retryAtMs_ - nowMs);
  }

 private:
  bool waiting_ = false;
  int64_t retryAtMs_ = 0;
};

}  // namespace zindle
