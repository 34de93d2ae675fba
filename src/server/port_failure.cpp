#include "server/port_failure.h"

#include <cerrno>
#include <cstring>

namespace zindle {

std::string portFailureReason(int error, int64_t port) {
  if (port < 1 || port > 65535) return "Port " + std::to_string(port) + " is not 1 to 65535";
  // The system says only "Permission denied"; an operator who picked port 80
  // for the service user should learn what to change.
  if (error == EACCES && port < 1024) return "Permission denied: ports below 1024 need privileges";
  if (error == EADDRINUSE) return "Address already in use";
  if (error == 0) return std::string();
  return std::strerror(error);
}

}  // namespace zindle
