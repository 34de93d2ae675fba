// Connection events: a connect takes a player slot, a disconnect frees it,
// and data is read, decoded, pre-filtered and handed to the dispatcher.
#pragma once

#include "base/transport.h"
#include "state/server.h"

namespace zindle {

void handleEvent(Server& server, const TransportEvent& event);

// Makes the UDP peer the slot's channel for fast traffic, if the slot is in
// use and its TCP connection comes from the peer's address.
void bindUdpPeer(Server& server, ConnectionId peer, int64_t slot);

// The pre-filter: literal "*" and "$" typed by a player become " Star " and
// " Dollar ", then the protocol characters U+0018 and U+0019 become "*" and
// "$".
Text prefilter(TextView decoded);

}  // namespace zindle
