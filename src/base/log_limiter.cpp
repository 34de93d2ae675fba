#include "base/log_limiter.h"

namespace zindle {

bool LogLimiter::admit(int64_t nowMs) {
  // Fixed one-second windows: simple, and never more than the limit in any
  // window, so at most twice the limit in any second however it is cut.
  if (nowMs - windowStartMs_ >= 1000 || nowMs < windowStartMs_) {
    windowStartMs_ = nowMs;
    admittedInWindow_ = 0;
  }
  if (admittedInWindow_ < kLinesPerSecond) {
    ++admittedInWindow_;
    return true;
  }
  ++suppressed_;
  ++suppressedTotal_;
  return false;
}

std::optional<int64_t> LogLimiter::dueSummary(int64_t nowMs) {
  if (nowMs - lastSummaryMs_ < kSummaryPeriodMs) return std::nullopt;
  lastSummaryMs_ = nowMs;
  if (suppressed_ == 0) return std::nullopt;
  const int64_t count = suppressed_;
  suppressed_ = 0;
  return count;
}

}  // namespace zindle
