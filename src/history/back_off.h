// How long the writer waits before it tries a database that failed again:
// doubling from half a second to half a minute, so an outage costs few
// attempts and a short one is bridged quickly.
#pragma once

#include <cstdint>

namespace zindle {

class BackOff {
 public:
  static constexpr int64_t kFirstMs = 500;
  static constexpr int64_t kLongestMs = 30000;

  // The wait after one more failure.
  int64_t nextDelayMs();
  // A success: the next failure waits the shortest time again.
  void reset() { failures_ = 0; }
  int64_t failures() const { return failures_; }

 private:
  int64_t failures_ = 0;
};

}  // namespace zindle
