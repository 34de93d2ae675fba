// The map check: a client compares its copy of the current map with ours by
// the SHA3-256 fingerprint of the file's bytes.
#include "base/numbers.h"
#include "game/handlers.h"
#include "game/join_notices.h"
#include "net/send.h"
#include "storage/map_files.h"
#include "storage/map_fingerprint.h"

namespace zindle {

void handleMapNameRequest(Server& server, const MessageFields& /*fields*/) {
  // Hashed when the map was loaded, and again only when the file has changed
  // on disk since: a request for an unchanged file reads nothing.
  server.state.mapFingerprint = mapFileFingerprint(server, mapFilePath(server.state.currentMap));
  sendUdp(server, server.state.senderSlot, U"*MN*" + server.state.currentMap);
}

void handleHaveMap(Server& server, const MessageFields& /*fields*/) {
  sendUdp(server, server.state.senderSlot, U"*compare*" + server.state.mapFingerprint);
}

// The server does not send map files; the request is accepted and ignored.
void handleSendMap(Server& /*server*/, const MessageFields& /*fields*/) {}

void handleMapOk(Server& server, const MessageFields& /*fields*/) {
  sendTcp(server, server.state.senderSlot, U"*connect*" + formatInteger(server.state.senderSlot));
  noteOwnSlotTold(server, server.state.senderSlot);
}

}  // namespace zindle
