/*
 * Drives a set of simulated misbehaving clients against the server, all from one thread of
 * control. tick gives each rogue that is due one call of act, which performs one small step of its
 * mode and sets the time of the next. The state between steps lives in the Rogue itself: a tcp of
 * -1 means not connected, and the modes use that to choose between connecting and carrying on.
 * Sockets are non-blocking, so a slow server does not stall the other rogues. After closeAll, a
 * further tick would open connections again.
 */
#include "rogues.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace zindle::bots {

namespace {

constexpr int64_t kMs = 1000000;

std::string encode(const std::string& protocolText) {
  std::string bytes;
  // One character becomes one byte, with "*" and "$" replaced by control bytes, so lengths stay
  // the same and the result can be cut anywhere.
  for (char c : protocolText) bytes += c == '*' ? '\x18' : (c == '$' ? '\x19' : c);
  return bytes;
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

}  // namespace

const char* rogueModeName(RogueMode mode) {
  static const char* const kNames[] = {"idle",        "vanish",       "garbage",         "split",
                                       "flood-maps",  "flood-states", "guess-passwords", "reconnect-loop"};
  // The names are indexed by the enum value, so their order must follow RogueMode.
  return kNames[static_cast<int>(mode)];
}

Rogues::Rogues(const sockaddr_in& server, std::string token, int count) : server_(server), token_(std::move(token)) {
  for (int i = 0; i < count; ++i) {
    Rogue rogue;
    rogue.mode = static_cast<RogueMode>(i % kRogueModes);
    rogue.source.s_addr = htonl((127u << 24) | static_cast<uint32_t>(10 + i));
    rogues_.push_back(rogue);
  }
}

Rogues::~Rogues() { closeAll(); }

void Rogues::closeAll() {
  for (Rogue& rogue : rogues_) {
    closeTcp(rogue);
    if (rogue.udp >= 0) ::close(rogue.udp);
    // Resetting to -1 makes a second call harmless, which matters because the destructor calls
    // closeAll again.
    rogue.udp = -1;
  }
}

bool Rogues::connectTcp(Rogue& rogue) {
  closeTcp(rogue);
  rogue.tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = rogue.source;
  // The port is left at 0, so the kernel picks one while the source address stays fixed to this
  // rogue.
  if (rogue.tcp < 0 || ::bind(rogue.tcp, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    closeTcp(rogue);
    return false;
  }
  // Non-blocking: on loopback the connection is made at once or not at all.
  if (::connect(rogue.tcp, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0 &&
      errno != EINPROGRESS) {
    closeTcp(rogue);
    return false;
  }
  // Includes connections still in progress, so this counts attempts under way as well as those the
  // server took.
  ++counts_.connects;
  return true;
}

void Rogues::openUdp(Rogue& rogue) {
  // The UDP socket is kept across TCP reconnects and is closed in closeAll.
  if (rogue.udp >= 0) return;
  rogue.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = rogue.source;
  ::bind(rogue.udp, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  ::connect(rogue.udp, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
}

void Rogues::closeTcp(Rogue& rogue) {
  if (rogue.tcp >= 0) ::close(rogue.tcp);
  rogue.tcp = -1;
  // Leftovers of the old connection must go, or the next one would begin in the middle of a
  // message or with a greeting ahead of its handshake.
  rogue.trickle.clear();
  rogue.greeting.clear();
}

bool Rogues::drain(Rogue& rogue) {
  if (rogue.tcp < 0) return false;
  char chunk[16384];
  while (true) {
    const ssize_t got = ::recv(rogue.tcp, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) continue;
    // Nothing more to read for now, so the connection counts as alive. A result of 0, the orderly
    // close, and errors such as a reset fall through to the close below.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EINPROGRESS)) return true;
    if (got < 0 && errno == ENOTCONN) return true;  // still connecting
    ++counts_.closedByServer;
    closeTcp(rogue);
    return false;
  }
}

void Rogues::sendTcp(Rogue& rogue, const std::string& bytes) {
  if (rogue.tcp < 0) return;
  // MSG_NOSIGNAL keeps a connection closed by the server from raising SIGPIPE, which would end the
  // process. Nothing is queued: bytes the socket does not take are dropped, and only those it took
  // are counted.
  const ssize_t sent = ::send(rogue.tcp, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent > 0) counts_.bytesSent += sent;
}

void Rogues::sendUdp(Rogue& rogue, const std::string& bytes) {
  openUdp(rogue);
  if (::send(rogue.udp, bytes.data(), bytes.size(), MSG_DONTWAIT) > 0) ++counts_.datagramsSent;
}

// The handshake takes the whole of its read, so the rest of the join (and
// the name the operator looks for) follows on the rogue's next turn.
void Rogues::join(Rogue& rogue) {
  sendTcp(rogue, encode("*VC*" + token_ + "$"));
  rogue.greeting = encode(std::string("*mapok*$*me*Rogue ") + rogueModeName(rogue.mode) + "$");
}

std::string Rogues::randomBytes(size_t count, bool withTerminator) {
  std::string bytes(count, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(random_() & 0xff);
    // 0x19 is the byte encode uses for "$", so replacing it keeps the stream free of that
    // terminator.
    if (!withTerminator && c == '\x19') c = 'x';
  }
  return bytes;
}

void Rogues::act(Rogue& rogue, int64_t now) {
  // Second half of join. For vanish this falls on the very turn in which it closes the connection.
  if (!rogue.greeting.empty() && rogue.tcp >= 0) {
    sendTcp(rogue, rogue.greeting);
    rogue.greeting.clear();
  }
  switch (rogue.mode) {
    case RogueMode::idle:
      // Never sends; looks once a second whether the server has closed it.
      if (rogue.tcp < 0 || !drain(rogue)) connectTcp(rogue);
      rogue.nextNs = now + 1000 * kMs;
      break;
    case RogueMode::vanish:
      if (rogue.tcp < 0) {
        if (connectTcp(rogue)) join(rogue);
        rogue.nextNs = now + 2000 * kMs;
      } else {
        drain(rogue);
        closeTcp(rogue);  // gone without a word
        rogue.nextNs = now + 500 * kMs;
      }
      break;
    case RogueMode::garbage: {
      // Ten datagrams a second, some larger than any datagram the server reads.
      const auto size = static_cast<size_t>(1 + random_() % 3000);
      sendUdp(rogue, randomBytes(size, true));
      // True at steps 0, 10, 20 and so on; with a turn every 100 ms, the TCP part runs once a
      // second.
      if (rogue.step++ % 10 == 0) {
        if (rogue.tcp < 0 || !drain(rogue)) connectTcp(rogue);
        // 16 KiB a second that never ends a message: dropped past 64 KiB.
        sendTcp(rogue, randomBytes(16384, false));
      }
      rogue.nextNs = now + 100 * kMs;
      break;
    }
    case RogueMode::split:
      if (rogue.tcp < 0 || !drain(rogue)) {
        if (connectTcp(rogue)) join(rogue);
        rogue.nextNs = now + 200 * kMs;
        break;
      }
      // With a one-digit step the text is 23 bytes, so at 20 ms a byte one round takes 0.46 s
      // before it is refilled.
      if (rogue.trickle.empty()) {
        // Values a receiving bot accepts as a well-formed move of a stranger.
        rogue.trickle = encode("*C*split " + std::to_string(rogue.step++) + "$*m*1,1,1000$");
      }
      sendTcp(rogue, rogue.trickle.substr(0, 1));
      rogue.trickle.erase(0, 1);
      rogue.nextNs = now + 20 * kMs;
      break;
    case RogueMode::floodMaps:
      if (rogue.tcp < 0 || !drain(rogue)) {
        if (connectTcp(rogue)) join(rogue);
      } else {
        // Draining in the condition above keeps the answers from piling up unread. 50 requests ten
        // times a second make up to 500 a second for each such rogue.
        sendTcp(rogue, encode(repeated("*CP*$", 50)));
      }
      rogue.nextNs = now + 100 * kMs;
      break;
    case RogueMode::floodStates:
      if (rogue.tcp < 0 || !drain(rogue)) {
        if (connectTcp(rogue)) join(rogue);
      } else {
        sendTcp(rogue, encode(repeated("*U*1,2,3,4,5,6$", 50)));
        // These 20 messages of 15 bytes travel together as one datagram of 300 bytes.
        sendUdp(rogue, encode(repeated("*U*1,2,3,4,5,6$", 20)));
      }
      rogue.nextNs = now + 100 * kMs;
      break;
    case RogueMode::guessPasswords:
      if (rogue.tcp < 0 || !drain(rogue)) {
        if (connectTcp(rogue)) join(rogue);
      } else {
        // The step makes each guess a different one: "guess0", "guess1" and so on.
        sendTcp(rogue, encode("*C*scon guess" + std::to_string(rogue.step++) + " who$"));
      }
      rogue.nextNs = now + 1000 * kMs;
      break;
    case RogueMode::reconnectLoop:
      // Read first so that a close by the server is noticed and counted; connectTcp would
      // otherwise discard the old socket unseen.
      if (rogue.tcp >= 0) drain(rogue);
      if (connectTcp(rogue)) sendTcp(rogue, encode("*VC*" + token_ + "$"));
      rogue.nextNs = now + 100 * kMs;
      break;
  }
}

void Rogues::tick(int64_t nowNs) {
  for (size_t i = 0; i < rogues_.size(); ++i) {
    // A sinceNs of 0 marks a rogue that has not started. Its first turn is set 10 ms times its
    // index after this tick, so rogue 25 begins 250 ms later.
    Rogue& rogue = rogues_[i];
    // Spread over the first second, so that they do not act in lockstep.
    if (rogue.sinceNs == 0) rogue.nextNs = rogue.sinceNs = nowNs + static_cast<int64_t>(i) * 1000 * kMs / 100;
    // At most one step a tick, and act counts the next one from the current time, so a late tick
    // delays a rogue and causes no burst to catch up.
    if (rogue.nextNs <= nowNs) act(rogue, nowNs);
  }
}

}  // namespace zindle::bots
