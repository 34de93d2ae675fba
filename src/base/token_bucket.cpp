#include "base/token_bucket.h"

#include <algorithm>

namespace zindle {

bool TokenBucket::take(int64_t nowMs) {
  // A clock that went back (it never should) refills nothing.
  if (refilledAtMs_ >= 0 && nowMs > refilledAtMs_) {
    // perSecond tokens a second are perSecond thousandths of one a millisecond.
    // At one a second or more, capacity_ milliseconds fill the bucket: a longer
    // silence counts as that, so the product cannot overflow.
    const int64_t elapsed = std::min(nowMs - refilledAtMs_, capacity_);
    credit_ = std::min(capacity_, credit_ + elapsed * perSecond_);
  }
  refilledAtMs_ = nowMs;
  if (credit_ < kUnit) return false;
  credit_ -= kUnit;
  return true;
}

}  // namespace zindle
