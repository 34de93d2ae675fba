// Why a socket of the game port could not be made, in the operator's words:
// start-up logs it under its "Could not create" line, and --check reports it.
#pragma once

#include <cstdint>
#include <string>

namespace zindle {

// The reason for a socket of the port that failed with error (an errno): a
// port outside 1..65535, a privileged port and a port in use are named as
// such, anything else as the system says it. Empty when nothing is known
// (error 0 on a port that could be bound).
std::string portFailureReason(int error, int64_t port);

}  // namespace zindle
