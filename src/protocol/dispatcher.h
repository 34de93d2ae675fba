// The dispatcher: checks that a received text ends with "$", stamps the
// sender, and consumes it message by message through the tag table. The
// table is the protocol: each inbound tag, exactly how much of the text its
// message consumes, and its handler. Handlers get their fields already cut
// and never re-implement the framing.
#pragma once

#include <array>
#include <span>

#include "protocol/fields.h"
#include "state/server.h"

namespace zindle {

using MessageHandler = void (*)(Server& server, const MessageFields& fields);

enum class Consumption {
  fixedChars,      // a fixed count of characters from the start
  tagAndFields,    // the tag, then count-1 cutField and one cutLastField
  throughDollar,   // one dropMessage, tag included
};

struct TagEntry {
  TextView tag;
  Consumption consumption;
  size_t count;  // characters, or fields
  MessageHandler handler;
  // A request answered one for one: its handler runs at most once a pass
  // per player; further copies are consumed and counted (defences.h).
  CostlyRequest oncePerPass = CostlyRequest::none;
  // The check of what the message claims, run before the handler: false
  // refuses it (referee/claims.h). Null: it claims nothing.
  bool (*check)(Server& server, const MessageFields& fields) = nullptr;
};

// The handshake is not in the tag table: it is the one message a slot that
// has not joined may send, and it reads the rest of the text itself ("*uid*"
// may follow the token).
using HandshakeHandler = void (*)(Server& server, RemainingText& remaining);

// The protocol as the dispatcher reads it. Its handlers are the game's, so the
// game fills it in (game/tag_table.h) and the server hands it over at start-up.
struct MessageTable {
  std::span<const TagEntry> tags;  // every inbound tag but "*VC*", in the order tested
  HandshakeHandler handshake;
};

// Takes the message at the head of the remaining text as the entry says and
// returns its fields (MessageFields: state/work_buffers.h).
MessageFields consumeMessage(const TagEntry& entry, RemainingText& remaining);
// The same into fields kept from one message to the next, whose texts keep
// their capacity: what the dispatcher itself uses.
void consumeMessage(const TagEntry& entry, RemainingText& remaining, MessageFields& fields);
// The same on a text held whole, shortened from the front.
MessageFields consumeMessage(const TagEntry& entry, Text& remaining);

void dispatchText(Server& server, const Text& received);

}  // namespace zindle
