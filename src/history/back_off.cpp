/*
 * Doubles the wait with each failure, 500 to 16000 ms, then caps 32000 at 30000.
 */
#include "history/back_off.h"

namespace zindle {

int64_t BackOff::nextDelayMs() {
  int64_t delay = kFirstMs;
  for (int64_t i = 0; i < failures_ && delay < kLongestMs; ++i) delay *= 2;
  ++failures_;
  return delay < kLongestMs ? delay : kLongestMs;
}

}  // namespace zindle
