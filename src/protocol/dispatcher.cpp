#include "protocol/dispatcher.h"

#include "base/numbers.h"
#include "protocol/fields.h"
#include "protocol/stranger_log.h"

namespace zindle {

namespace {

using enum Consumption;

// No tag is a prefix of another, so the order of the table only fixes which
// handler is tried first.
const TagEntry* findTag(std::span<const TagEntry> tags, const Text& remaining) {
  for (const TagEntry& entry : tags) {
    if (startsWith(remaining, entry.tag)) return &entry;
  }
  return nullptr;
}

}  // namespace

MessageFields consumeMessage(const TagEntry& entry, Text& remaining) {
  MessageFields fields;
  switch (entry.consumption) {
    case fixedChars:
      dropChars(remaining, entry.count);
      break;
    case throughDollar:
      dropMessage(remaining);
      break;
    case tagAndFields:
      dropChars(remaining, entry.tag.size());
      for (size_t i = 0; i + 1 < entry.count; ++i) fields.values[i] = cutField(remaining);
      fields.values[entry.count - 1] = cutLastField(remaining);
      fields.count = entry.count;
      break;
  }
  return fields;
}

void dispatchText(Server& server, const Text& received) {
  if (received.empty()) return;
  if (received.back() != U'$') {
    // Only a datagram can end here unterminated (a TCP connection's text is
    // joined up before it comes here): the whole text is dropped, complete
    // messages before the cut included.
    logStrangerLine(server, U"unterminated string " + clippedForLog(received) + U". Possible hack attempt by " +
                                formatInteger(server.state.senderSlot));
    return;
  }
  server.sender().lastMessageTime = server.elapsedMs();
  const MessageTable& messages = *server.upper.messages;
  Text remaining = received;
  while (!remaining.empty() && !server.exitRequested) {
    // Checked for every message: a handler may have reset the sender's slot.
    if (server.sender().joined != 1) {
      if (startsWith(remaining, U"*VC*")) {
        server.counters.countIn(U"*VC*");
        messages.handshake(server, remaining);
      }
      return;
    }
    const TagEntry* entry = findTag(messages.tags, remaining);
    if (entry == nullptr) {
      server.counters.countIn(U"other");
      dropMessage(remaining);
      continue;
    }
    MessageFields fields = consumeMessage(*entry, remaining);
    server.counters.countIn(entry->tag);
    entry->handler(server, fields);
  }
}

}  // namespace zindle
