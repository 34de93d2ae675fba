// The two versions of this server. The protocol version is what clients and
// the version check compare, and stays 3000 while the protocol does; the
// build's own version tells two builds of it apart.
#pragma once

namespace zindle {

// Also the handshake token's prefix and the version the version check
// compares (ServerState::serverVersion).
constexpr const char* kProtocolVersion = "3000";

// What "git describe --always --dirty" said of the sources when they were
// built ("a1b2c3d", "v1.2-3-ga1b2c3d-dirty"), the text the build was
// configured with (-DZINDLE_BUILD_VERSION=...), or "unknown" for sources
// built without git (a tarball). Printable ASCII, at most 100 characters.
// Defined in a source the build writes (cmake/build_version.cmake).
const char* buildVersion();

}  // namespace zindle
