/*
 * Raises add to an eventfd's counter, which stays readable until a wait reads it back to zero.
 */
#include "net/wake_signal.h"

#include <algorithm>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace zindle {

namespace {

constexpr int64_t kWithoutDescriptorMs = 50;

}  // namespace

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::raise() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // A full counter is a raised signal already.
  [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

void WakeSignal::wait(int64_t timeoutMs) {
  // poll takes a negative time-out as endless, so -1 becomes 0 here; the upper bound keeps the
  // cast to int from overflowing.
  const int64_t limit = std::clamp<int64_t>(timeoutMs, 0, fd_ >= 0 ? 3600000 : kWithoutDescriptorMs);
  if (fd_ < 0) {
    ::poll(nullptr, 0, static_cast<int>(limit));
    return;
  }
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(limit)) > 0) {
    uint64_t count = 0;
    // One read takes the whole count: three raises end one wait, not three.
    [[maybe_unused]] const ssize_t read = ::read(fd_, &count, sizeof count);
  }
}

}  // namespace zindle
