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
// The same into a text the caller keeps, replacing what it held.
void prefilterInto(TextView decoded, Text& text);

// What the transport needs to know of UDP sources. A source that no slot
// uses can only usefully send the two messages that bind a peer: "*uid*"
// and the handshake, which "*uid*" may follow. Anything else it sends is
// handled once (the unterminated-string line, "OLD" for an out-of-date
// client) and leaves no peer behind, so forged source addresses cost no
// memory and no table work.
bool mayBindUdpPeer(std::string_view datagram);
UdpPeerRules udpPeerRules(Server& server);

}  // namespace zindle
