// The six send primitives through which every part of the server talks to
// players. Each encodes its text once ("*" becomes U+0018, "$" is appended,
// UTF-8) and reaches joined slots only, in ascending slot order. A broadcast
// hands all its receivers to the transport in one call (sendToMany).
#pragma once

#include <string>

#include "state/server.h"

namespace zindle {

// The wire form of one outgoing message.
std::string encodeMessage(TextView text);
// The same into bytes the caller keeps, replacing what they held.
void encodeMessageInto(TextView text, std::string& wire);

void sendTcp(Server& server, int64_t slot, TextView text);
void sendUdp(Server& server, int64_t slot, TextView text);
void broadcastTcp(Server& server, TextView text);
void broadcastUdp(Server& server, TextView text);
void broadcastTcpExcept(Server& server, int64_t exceptSlot, TextView text);
void broadcastUdpExcept(Server& server, int64_t exceptSlot, TextView text);

}  // namespace zindle
