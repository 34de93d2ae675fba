#include "protocol/dispatcher.h"

#include <algorithm>

#include "base/numbers.h"
#include "protocol/stranger_log.h"

namespace zindle {

namespace {

using enum Consumption;

// No tag is a prefix of another, so the order of the table only fixes which
// handler is tried first. The first character is compared before the rest:
// a flood of one-character messages must not cost a full comparison with
// every tag for each of them.
const TagEntry* findTag(std::span<const TagEntry> tags, TextView remaining) {
  if (remaining.empty()) return nullptr;
  const char32_t head = remaining.front();
  for (const TagEntry& entry : tags) {
    if (!entry.tag.empty() && entry.tag.front() == head && startsWith(remaining, entry.tag)) return &entry;
  }
  return nullptr;
}

// True the first time the sender asks for this kind in this pass; false
// (and counted) for a further copy.
bool firstInPass(Server& server, CostlyRequest request) {
  if (request == CostlyRequest::none) return true;
  const auto index = static_cast<size_t>(request);
  int64_t& answeredInPass = server.defences.allowances[static_cast<size_t>(server.state.senderSlot)].answeredInPass[index];
  if (answeredInPass == server.state.passNumber) {
    ++server.counters.repeatedRequestsDropped[index];
    return false;
  }
  answeredInPass = server.state.passNumber;
  return true;
}

}  // namespace

void consumeMessage(const TagEntry& entry, RemainingText& remaining, MessageFields& fields) {
  for (Text& value : fields.values) value.clear();
  fields.count = 0;
  switch (entry.consumption) {
    case fixedChars:
      remaining.dropChars(entry.count);
      break;
    case throughDollar:
      remaining.dropMessage();
      break;
    case tagAndFields:
      remaining.dropChars(entry.tag.size());
      for (size_t i = 0; i + 1 < entry.count; ++i) fields.values[i] = remaining.cutField();
      fields.values[entry.count - 1] = remaining.cutLastField();
      fields.count = entry.count;
      break;
  }
}

MessageFields consumeMessage(const TagEntry& entry, RemainingText& remaining) {
  MessageFields fields;
  consumeMessage(entry, remaining, fields);
  return fields;
}

MessageFields consumeMessage(const TagEntry& entry, Text& remaining) {
  RemainingText reader(remaining);
  MessageFields fields = consumeMessage(entry, reader);
  remaining.erase(0, reader.consumed());
  return fields;
}

void dispatchText(Server& server, const Text& received) {
  if (received.empty()) return;
  if (received.back() != U'$') {
    // Only a datagram can end here unterminated (a TCP connection's text is
    // joined up before it comes here): the whole text is dropped, complete
    // messages before the cut included.
    const int64_t slot = server.state.senderSlot;
    logStrangerLine(server,
                    U"unterminated string " + clippedForLog(received) + U". Possible hack attempt by " +
                        formatInteger(slot),
                    {.level = LogLevel::warning,
                     .slot = slot >= 1 ? std::optional<int64_t>(slot) : std::nullopt,
                     .address = server.transport.peerAddress(server.state.eventConnection)});
    return;
  }
  server.sender().lastMessageTime = server.elapsedMs();
  const MessageTable& messages = *server.upper.messages;
  // A cursor over the received text, which nothing changes during the call.
  RemainingText remaining(received);
  // Unrecognised messages are counted once per call: one text may hold
  // thousands of them.
  int64_t unrecognised = 0;
  while (!remaining.empty() && !server.exitRequested) {
    // Checked for every message: a handler may have reset the sender's slot.
    if (server.sender().joined != 1) {
      if (remaining.startsWith(U"*VC*")) {
        server.counters.countIn(U"*VC*");
        messages.handshake(server, remaining);
      }
      break;
    }
    // A bare terminator is an empty message, which no tag matches: a run of
    // them is skipped at once, so a flood of "$" costs a look at each byte
    // and not a search of the table for each.
    const TextView rest = remaining.rest();
    if (rest.front() == U'$') {
      const size_t run = std::min(rest.find_first_not_of(U'$'), rest.size());
      unrecognised += static_cast<int64_t>(run);
      remaining.dropChars(run);
      continue;
    }
    const TagEntry* entry = findTag(messages.tags, rest);
    if (entry == nullptr) {
      ++unrecognised;
      remaining.dropMessage();
      continue;
    }
    MessageFields& fields = server.buffers.fields;
    consumeMessage(*entry, remaining, fields);
    server.counters.countIn(entry->tag);
    if (!firstInPass(server, entry->oncePerPass)) continue;
    if (entry->check != nullptr && !entry->check(server, fields)) continue;
    entry->handler(server, fields);
  }
  if (unrecognised > 0) server.counters.countIn(U"other", unrecognised);
}

}  // namespace zindle
