// The map check: a client compares its copy of the current map with ours by
// the SHA3-256 fingerprint of the file's bytes.
#include <fstream>
#include <memory>
#include <openssl/evp.h>

#include "base/numbers.h"
#include "game/handlers.h"
#include "net/send.h"
#include "storage/map_files.h"
#include "storage/text_file.h"

namespace zindle {

namespace {

// The digest in lower-case hexadecimal; empty when the file cannot be read.
Text fileFingerprint(const std::string& path) {
  if (!canOpenForReading(path)) return Text();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Text();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha3_256(), nullptr) != 1) return Text();
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    EVP_DigestUpdate(context.get(), chunk, static_cast<size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return Text();
  static constexpr char32_t kHex[] = U"0123456789abcdef";
  Text hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

}  // namespace

void handleMapNameRequest(Server& server, const MessageFields& /*fields*/) {
  // Computed afresh for every request: the file may have changed on disk.
  server.state.mapFingerprint = fileFingerprint(mapFilePath(server.state.currentMap));
  sendUdp(server, server.state.senderSlot, U"*MN*" + server.state.currentMap);
}

void handleHaveMap(Server& server, const MessageFields& /*fields*/) {
  sendUdp(server, server.state.senderSlot, U"*compare*" + server.state.mapFingerprint);
}

// The server does not send map files; the request is accepted and ignored.
void handleSendMap(Server& /*server*/, const MessageFields& /*fields*/) {}

void handleMapOk(Server& server, const MessageFields& /*fields*/) {
  sendTcp(server, server.state.senderSlot, U"*connect*" + formatInteger(server.state.senderSlot));
}

}  // namespace zindle
