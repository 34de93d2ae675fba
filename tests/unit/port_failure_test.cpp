#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "server/port_failure.h"

namespace zindle {
namespace {

TEST(PortFailureReason, NamesAPrivilegedPortAPortInUseAndOtherwiseWhatTheSystemSays) {
  struct Case {
    int error;
    int64_t port;
    std::string reason;
  } cases[] = {
      {EACCES, 80, "Permission denied: ports below 1024 need privileges"},
      {EACCES, 1023, "Permission denied: ports below 1024 need privileges"},
      // Not the port's privilege, then (a security module refused it).
      {EACCES, 1024, std::strerror(EACCES)},
      {EADDRINUSE, 6789, "Address already in use"},
      {EADDRINUSE, 80, "Address already in use"},
      {ENOBUFS, 6789, std::strerror(ENOBUFS)},
      {EINVAL, 70000, "Port 70000 is not 1 to 65535"},
      {EINVAL, 0, "Port 0 is not 1 to 65535"},
      {0, 6789, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(portFailureReason(c.error, c.port), c.reason) << c.error << " on " << c.port;
  }
}

}  // namespace
}  // namespace zindle
