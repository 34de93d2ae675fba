#include "base/token_bucket.h"

#include <algorithm>

namespace zindle {

int64_t TokenBucket::creditAt(int64_t nowMs) const {
  // A clock that went back (it never should) refills nothing.
  if (refilledAtMs_ < 0 || nowMs <= refilledAtMs_) return credit_;
  // perSecond tokens a second are perSecond thousandths of one a millisecond.
  // At one a second or more, capacity_ milliseconds fill the bucket: a longer
  // silence counts as that, so the product cannot overflow.
  const int64_t elapsed = std::min(nowMs - refilledAtMs_, capacity_);
  return std::min(capacity_, credit_ + elapsed * perSecond_);
}

bool TokenBucket::take(int64_t nowMs) {
  credit_ = creditAt(nowMs);
  refilledAtMs_ = nowMs;
  if (credit_ < kUnit) return false;
  credit_ -= kUnit;
  return true;
}

void TokenBucket::spend(int64_t nowMs, int64_t tokens) {
  credit_ = creditAt(nowMs);
  refilledAtMs_ = nowMs;
  // A debt is at most one cost deep, as it is only run up while in credit;
  // the clamp keeps the thousandths within 64 bits whatever the cost.
  credit_ -= std::clamp<int64_t>(tokens, 0, int64_t{1} << 40) * kUnit;
}

}  // namespace zindle
