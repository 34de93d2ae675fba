#include "base/descriptor_shortage.h"

#include <cerrno>

namespace zindle {

bool DescriptorShortage::isShortage(int error) { return error == EMFILE || error == ENFILE; }

bool DescriptorShortage::noteIfShortage(int error) {
  if (!isShortage(error)) return false;
  note();
  return true;
}

bool DescriptorShortage::reportDue(int64_t nowMs) {
  // Taken at every look, so a shortage that ended within the minute is not
  // reported after it: only one met again once the minute is over.
  if (!met_.exchange(false, std::memory_order_relaxed)) return false;
  if (reported_ && nowMs - lastReportMs_ < kReportPeriodMs) return false;
  reported_ = true;
  lastReportMs_ = nowMs;
  return true;
}

}  // namespace zindle
