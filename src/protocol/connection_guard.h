// The life of an accepted TCP connection above the transport: who may
// connect at all (banned addresses and too many connections from one
// address are refused), when a connection without a slot is closed, and the
// stream buffer that joins messages TCP has cut.
//
// A connection that holds no slot would otherwise live for as long as the
// client likes, and idle ones use up the process's file descriptors: then
// no player can join and no map file can be opened.
#pragma once

#include <string>
#include <string_view>

#include "state/server.h"

namespace zindle {

// A client can read its last messages and reconnect within this time after
// its slot was freed (leave, kick, ban, time-out, map change) or refused
// ("*Connect*", a wrong token); then its connection is closed.
constexpr int64_t kUnboundConnectionLifeMs = 10000;
// The longest text kept while waiting for its terminator.
constexpr size_t kMaxPartialMessageBytes = 64 * 1024;
// Local tools and tests connect many players from here.
inline constexpr std::string_view kUnlimitedAddress = "127.0.0.1";

// For a connect event, before a slot is looked for: records the connection,
// or closes it at once, without a slot and without a word, when its address
// is banned, already has as many connections as allowed, or has connected
// more often than twice that many at once and then that many a second
// (--max-per-address; 127.0.0.1 is free of both). False then.
bool admitConnection(Server& server, ConnectionId connection);
// The connection was answered "Overload$": closed once that has been sent.
void closeOnceSent(Server& server, ConnectionId connection);
// Closes the connection now, after reading what little waits on it, and
// forgets its record: for every close the server decides on itself.
void closeAndForget(Server& server, ConnectionId connection);
// The peer closed the connection: its record goes.
void forgetConnection(Server& server, ConnectionId connection);
// Once a pass: closes connections without a slot when their time is up, and
// writes the summary of suppressed stranger lines when one is due.
void guardConnections(Server& server);

// What one read adds to a connection's stream: the bytes up to and including
// the last terminator (byte 0x19, the client's "$"), and, when what is left
// waiting has grown beyond kMaxPartialMessageBytes, those bytes, dropped.
struct StreamRead {
  std::string complete;
  std::string dropped;
};
StreamRead appendToStream(std::string& partial, std::string_view bytes);

}  // namespace zindle
