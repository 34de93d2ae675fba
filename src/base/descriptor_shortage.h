// Running out of file descriptors is met in several places at once: the game
// port's accept and the log re-open on the main thread, the control socket's
// accept on its own thread. Each place notes it here; the main loop says "Out
// of file descriptors" once a minute at most, while it is still being met, so
// that the operator hears of it without the log filling with it.
#pragma once

#include <atomic>
#include <cstdint>

namespace zindle {

class DescriptorShortage {
 public:
  static constexpr int64_t kReportPeriodMs = 60000;

  // Whether a failed call's errno means no descriptor was free, for the
  // process (EMFILE) or the whole system (ENFILE).
  static bool isShortage(int error);

  // Any thread: a call failed for lack of a descriptor.
  void note() { met_.store(true, std::memory_order_relaxed); }
  // Notes it when error says so; returns whether it did.
  bool noteIfShortage(int error);

  // The main thread, once a pass: whether the line is due now. It is when
  // the shortage was met since the last look and no line was said in the
  // last minute.
  bool reportDue(int64_t nowMs);

 private:
  std::atomic<bool> met_{false};
  bool reported_ = false;
  int64_t lastReportMs_ = 0;
};

}  // namespace zindle
