// A token bucket on the game clock: up to `burst` events at once, then
// `perSecond` a second. It starts full. Kept in thousandths of a token, so
// that the refill of each millisecond is exact in whole numbers.
#pragma once

#include <cstdint>

namespace zindle {

class TokenBucket {
 public:
  constexpr TokenBucket(int64_t perSecond, int64_t burst)
      : perSecond_(perSecond), capacity_(burst * kUnit), credit_(burst * kUnit) {}

  // Whether an event may happen now; if so, it takes its token.
  bool take(int64_t nowMs);
  // For costs known only once paid (bytes sent): whether the bucket is out
  // of debt now, and then the cost itself, which may run it into debt. So
  // a single cost larger than the burst is still paid, once, and the rate
  // over time holds all the same.
  bool inCredit(int64_t nowMs) const { return creditAt(nowMs) >= 0; }
  void spend(int64_t nowMs, int64_t tokens);
  // The tokens there would be now, in thousandths, without taking any.
  int64_t creditAt(int64_t nowMs) const;
  bool fullAt(int64_t nowMs) const { return creditAt(nowMs) >= capacity_; }

 private:
  static constexpr int64_t kUnit = 1000;  // one token

  int64_t perSecond_;
  int64_t capacity_;
  int64_t credit_;
  int64_t refilledAtMs_ = -1;  // -1: full and never drawn from
};

}  // namespace zindle
