// The protocol's inbound messages: every tag with how much of the text its
// message consumes and the game's handler for it.
#pragma once

#include <span>

#include "protocol/dispatcher.h"

namespace zindle {

// Every inbound tag but "*VC*", in the order in which they are tested.
std::span<const TagEntry> tagTable();

// The tag table with the handshake, as the dispatcher is given it.
const MessageTable& messageTable();

}  // namespace zindle
