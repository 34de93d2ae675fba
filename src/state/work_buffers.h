// Buffers that the way of a message through the server reuses from one
// message to the next: once they have grown to fit, reading a datagram,
// dispatching it and relaying it to every player allocates nothing. Each has
// one user at a time and holds nothing that matters between uses, only its
// capacity.
#pragma once

#include <array>
#include <string>

#include "base/text.h"

namespace zindle {

// The fields of one message, cut by the dispatcher; a missing field is empty.
struct MessageFields {
  std::array<Text, 4> values;
  size_t count = 0;
  const Text& operator[](size_t index) const { return values[index]; }
};

struct WorkBuffers {
  std::string receivedBytes;  // the last read from the transport
  Text decodedText;           // those bytes as text, before the pre-filter
  MessageFields fields;       // what the dispatcher hands the handler it calls
  // A message a handler composes and sends at once, with nothing run between:
  // a broadcast's text is made here rather than in a new string.
  Text outgoingText;
  std::string wireBytes;  // the encoded form of the message being sent
};

}  // namespace zindle
