// A joined player that floods the server with input (--flood=KIND): only
// terminators ("$" as the client sends it, byte 0x19), or ordinary chat, at
// a given number of bytes a second, over TCP or over its bound UDP peer.
// Both kinds are fed at the same byte rate, so that what the server spends
// per megabyte of each can be set side by side. It joins apart from the
// players whose relays are checked; what the server sends it is read and
// dropped.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace zindle::bots {

enum class FloodKind { none, dollars, chat };

class InputFlood {
 public:
  InputFlood(const sockaddr_in& server, std::string token, FloodKind kind, double bytesPerSecond, bool udp);
  ~InputFlood();
  InputFlood(const InputFlood&) = delete;
  InputFlood& operator=(const InputFlood&) = delete;

  // Connects, joins and, for a UDP flood, binds the UDP peer; false with the
  // reason when that fails.
  bool join(std::string& error);
  // Sends what is due by now (at most whole chunks) and drops what arrived.
  void tick(int64_t nowNs);
  int64_t bytesSent() const { return bytesSent_; }

 private:
  bool waitFor(int fd, const std::string& head, int timeoutMs, std::string* message);
  void drain(int fd);

  sockaddr_in server_{};
  std::string token_;
  FloodKind kind_;
  double bytesPerSecond_;
  bool udp_;
  int tcpFd_ = -1;
  int udpFd_ = -1;
  std::string chunk_;    // one write (TCP) or one datagram (UDP)
  std::string pending_;  // the part of a chunk the TCP socket has not taken yet
  int64_t lastNs_ = 0;
  double owed_ = 0;
  int64_t bytesSent_ = 0;
};

}  // namespace zindle::bots
