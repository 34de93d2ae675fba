// The SHA3-256 fingerprint of a map file, by which a client compares its copy
// of the map with ours. Hashing a large map takes a while, so the digest is
// kept with the file's stamp and made again only when the file has changed.
#pragma once

#include <string_view>

#include "state/server.h"

namespace zindle {

// What tells that a file may have changed, without reading it: the size and
// modification time, with the change time, inode and device, which no tool
// can set back to what they were.
FileStamp stampOfFile(const std::string& path);

// The digest of the bytes in lower-case hexadecimal (64 digits).
Text fingerprintOf(std::string_view bytes);

// Keeps the fingerprint of bytes just read from path, stamped as the file was
// before it was read: a change during the read shows at the next look.
void rememberFingerprint(Server& server, const std::string& path, const FileStamp& stamp, std::string_view bytes);

// The fingerprint of the file at path: the kept one while the file's stamp is
// unchanged, otherwise read and hashed now (and kept). Empty when the file
// cannot be read.
Text mapFileFingerprint(Server& server, const std::string& path);

}  // namespace zindle
