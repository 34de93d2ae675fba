#include "input_flood.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zindle::bots {

namespace {

std::string encode(const std::string& protocolText) {
  std::string bytes;
  for (char c : protocolText) bytes += c == '*' ? '\x18' : (c == '$' ? '\x19' : c);
  return bytes;
}

// A TCP write as large as one read of the server, and the largest datagram
// it takes; chat is cut at whole messages.
std::string chunkOf(FloodKind kind, bool udp) {
  const size_t size = udp ? 2048 : 4096;
  if (kind == FloodKind::dollars) return std::string(size, '\x19');
  const std::string message = encode("*C*Anyone up for a round on the next map? Meet me by the flag.$");
  std::string chunk;
  while (chunk.size() + message.size() <= size) chunk += message;
  return chunk;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

InputFlood::InputFlood(const sockaddr_in& server, std::string token, FloodKind kind, double bytesPerSecond, bool udp)
    : server_(server),
      token_(std::move(token)),
      kind_(kind),
      bytesPerSecond_(bytesPerSecond),
      udp_(udp),
      chunk_(chunkOf(kind, udp)) {}

InputFlood::~InputFlood() {
  if (tcpFd_ >= 0) ::close(tcpFd_);
  if (udpFd_ >= 0) ::close(udpFd_);
}

// Reads the socket until a message beginning with head has arrived.
bool InputFlood::waitFor(int fd, const std::string& head, int timeoutMs, std::string* message) {
  const std::string wanted = encode(head);
  std::string received;
  const int64_t deadline = nowNs() + int64_t{timeoutMs} * 1000000;
  while (nowNs() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 10) <= 0) continue;
    char buffer[8192];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) continue;
    received.append(buffer, static_cast<size_t>(got));
    const size_t at = received.find(wanted);
    if (at == std::string::npos) continue;
    const size_t end = received.find('$', at);
    if (end == std::string::npos) continue;
    if (message != nullptr) *message = received.substr(at + wanted.size(), end - at - wanted.size());
    return true;
  }
  return false;
}

bool InputFlood::join(std::string& error) {
  tcpFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(tcpFd_, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0) {
    error = "the flooding player cannot connect";
    return false;
  }
  const std::string handshake = encode("*VC*" + token_ + "$");
  ::send(tcpFd_, handshake.data(), handshake.size(), MSG_NOSIGNAL);
  if (!waitFor(tcpFd_, "*hi*", 3000, nullptr)) {
    error = "the flooding player got no welcome";
    return false;
  }
  const std::string mapOk = encode("*mapok*$");
  ::send(tcpFd_, mapOk.data(), mapOk.size(), MSG_NOSIGNAL);
  std::string slot;
  if (!waitFor(tcpFd_, "*connect*", 3000, &slot)) {
    error = "the flooding player got no slot number";
    return false;
  }
  if (!udp_) return true;
  udpFd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::connect(udpFd_, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  const std::string bind = encode("*uid*" + slot + "$");
  const std::string health = encode("*reqhealth*$");
  for (int attempt = 0; attempt < 5; ++attempt) {
    ::send(udpFd_, bind.data(), bind.size(), 0);
    ::send(tcpFd_, health.data(), health.size(), MSG_NOSIGNAL);
    if (waitFor(udpFd_, "*say*", 500, nullptr)) return true;
  }
  error = "the flooding player's UDP peer could not be bound";
  return false;
}

void InputFlood::drain(int fd) {
  if (fd < 0) return;
  char buffer[65536];
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

void InputFlood::tick(int64_t nowNs) {
  drain(tcpFd_);
  drain(udpFd_);
  if (lastNs_ == 0) lastNs_ = nowNs;
  owed_ += bytesPerSecond_ * static_cast<double>(nowNs - lastNs_) / 1e9;
  lastNs_ = nowNs;
  // What the server does not take in time is not owed later: the rate is a
  // ceiling, and the bytes sent are what is reported.
  if (owed_ > 4.0 * static_cast<double>(chunk_.size())) owed_ = 4.0 * static_cast<double>(chunk_.size());
  while (owed_ >= static_cast<double>(chunk_.size())) {
    if (udp_) {
      if (::send(udpFd_, chunk_.data(), chunk_.size(), MSG_DONTWAIT) <= 0) return;
    } else {
      if (pending_.empty()) pending_ = chunk_;
      const ssize_t sent = ::send(tcpFd_, pending_.data(), pending_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent <= 0) return;
      bytesSent_ += sent;
      pending_.erase(0, static_cast<size_t>(sent));
      if (!pending_.empty()) return;
      owed_ -= static_cast<double>(chunk_.size());
      continue;
    }
    bytesSent_ += static_cast<int64_t>(chunk_.size());
    owed_ -= static_cast<double>(chunk_.size());
  }
}

}  // namespace zindle::bots
