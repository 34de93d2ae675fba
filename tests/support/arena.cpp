/*
 * Fills slots 1 to 3 over TCP on an open map, then announces slots 1 and 2 from their UDP
 * connections; clearing the sent record afterwards leaves tests only their own traffic.
 */
#include "arena.h"

namespace zindle::testing {

Arena::Arena(int64_t gameMode, int64_t width, int64_t height) {
  server.settings.gameMode = gameMode;
  useOpenMap(width, height);
  for (int64_t slot = 1; slot <= 3; ++slot) join(tcp(slot));
  for (int64_t slot = 1; slot <= 2; ++slot) {
    transport.addPeer(udp(slot), "127.0.0.1");
    send(udp(slot), "*uid*" + std::to_string(slot) + "$");
  }
  transport.clearSent();
}

void Arena::place(int64_t slot, int64_t x, int64_t y) {
  from(slot, "*X*" + std::to_string(x) + "," + std::to_string(y) + "$");
  transport.clearSent();
}

}  // namespace zindle::testing
