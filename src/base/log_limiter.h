// Bounds the log lines that strangers can cause (connects, malformed or
// unterminated input, wrong tokens, refused connections): at most a few a
// second get through, the rest are only counted, and the count is reported
// once a minute. Without it, one spoofable UDP source could write gigabytes.
#pragma once

#include <cstdint>
#include <optional>

namespace zindle {

class LogLimiter {
 public:
  static constexpr int64_t kLinesPerSecond = 10;
  static constexpr int64_t kSummaryPeriodMs = 60000;

  // Whether a line may be written now; a refused one is counted.
  bool admit(int64_t nowMs);
  // Once a minute, when lines were refused since the last summary: their
  // number, which is then reset.
  std::optional<int64_t> dueSummary(int64_t nowMs);
  // Every line refused since start-up.
  int64_t suppressedTotal() const { return suppressedTotal_; }

 private:
  int64_t windowStartMs_ = 0;
  int64_t admittedInWindow_ = 0;
  int64_t suppressed_ = 0;
  int64_t suppressedTotal_ = 0;
  int64_t lastSummaryMs_ = 0;
};

}  // namespace zindle
