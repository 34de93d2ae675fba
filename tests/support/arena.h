// A TestServer with three joined players for the gameplay tests: slots 1
// and 2 have bound UDP peers, slot 3 has only its TCP connection (so its
// UDP-side messages arrive on TCP).
#pragma once

#include <string>
#include <vector>

#include "test_server.h"

namespace zindle::testing {

struct Arena : TestServer {
  explicit Arena(int64_t gameMode = 1, int64_t width = 30, int64_t height = 30);

  static ConnectionId tcp(int64_t slot) { return 10 + slot; }
  // The connection the UDP-side sends reach: the bound peer for slots 1 and
  // 2, the TCP connection for slot 3.
  static ConnectionId udp(int64_t slot) { return slot == 3 ? tcp(3) : 20 + slot; }

  // Protocol text from a slot over its TCP connection.
  void from(int64_t slot, const std::string& protocolText) { send(tcp(slot), protocolText); }
  // Respawns a slot at a position in thousandths of a cell and forgets what
  // was sent so far.
  void place(int64_t slot, int64_t x, int64_t y);

  std::vector<std::string> received(ConnectionId connection) const { return utf8(messagesTo(connection)); }
};

}  // namespace zindle::testing
