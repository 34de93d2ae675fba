// A wait that another thread can end early: an eventfd waited on with poll.
// A condition variable would do in production, but its timed waits go by
// an absolute time of a clock that a sped-up test clock (libfaketime) does
// not move consistently; poll's relative time-out is what the rest of the
// server's waits use, so this one keeps the same pace as they do.
#pragma once

#include <cstdint>

namespace zindle {

class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Ends the current or the next wait. Safe from any thread.
  void raise();
  // Waits until raised or until the time-out, then clears the signal. Without
  // a descriptor (none was free) it sleeps at most 50 ms, so that a caller
  // that looks at its state after each wait still sees a raise soon enough.
  void wait(int64_t timeoutMs);

 private:
  int fd_ = -1;
};

}  // namespace zindle
