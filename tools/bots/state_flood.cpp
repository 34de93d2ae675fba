#include "state_flood.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "relay_check.h"

namespace zindle::bots {

namespace {

std::string encode(const std::string& protocolText) {
  std::string bytes;
  for (char c : protocolText) bytes += c == '*' ? '\x18' : (c == '$' ? '\x19' : c);
  return bytes;
}

// What may wait to be sent while the server does not read: requests beyond
// it are not made up for later.
constexpr size_t kMostUnsentBytes = 65536;

}  // namespace

StateFlooder::StateFlooder(const sockaddr_in& server, std::string token, double rate)
    : server_(server), token_(std::move(token)), rate_(rate) {}

StateFlooder::~StateFlooder() {
  if (tcp_ >= 0) ::close(tcp_);
}

bool StateFlooder::join(std::string& error) {
  tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(tcp_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(tcp_, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0) {
    error = "the state flooder cannot connect";
    return false;
  }
  const std::string hello = encode("*VC*" + token_ + "$");
  ::send(tcp_, hello.data(), hello.size(), MSG_NOSIGNAL);
  // The handshake takes its whole read: "*mapok*" follows the welcome.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool welcomed = false;
  while (slot_ == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{tcp_, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char chunk[8192];
    const ssize_t got = ::recv(tcp_, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    for (const std::string& message : splitMessages(pending_, std::string_view(chunk, static_cast<size_t>(got)))) {
      if (!welcomed && message.rfind("*hi*", 0) == 0) {
        welcomed = true;
        const std::string mapOk = encode("*mapok*$");
        ::send(tcp_, mapOk.data(), mapOk.size(), MSG_NOSIGNAL);
      } else if (welcomed && message.rfind("*connect*", 0) == 0) {
        slot_ = std::atoi(message.c_str() + 9);
      }
    }
  }
  if (slot_ == 0) {
    error = "the state flooder could not join";
    return false;
  }
  answerPrefix_ = "*V*" + std::to_string(slot_) + ",";
  return true;
}

void StateFlooder::drain() {
  if (tcp_ < 0) return;
  char chunk[65536];
  while (true) {
    const ssize_t got = ::recv(tcp_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) return;
    bytesReceived_ += got;
    for (const std::string& message : splitMessages(pending_, std::string_view(chunk, static_cast<size_t>(got)))) {
      if (message.rfind(answerPrefix_, 0) == 0) ++answers_;
    }
  }
}

void StateFlooder::tick(int64_t nowNs) {
  if (tcp_ < 0) return;
  if (lastNs_ >= 0) owed_ += rate_ * static_cast<double>(nowNs - lastNs_) / 1e9;
  lastNs_ = nowNs;
  static const std::string request = encode("*U*$");
  // Whole requests are queued and the queue is sent as far as the socket
  // takes it, so a short send never cuts a request in two.
  while (owed_ >= 1 && unsent_.size() < kMostUnsentBytes) {
    unsent_ += request;
    owed_ -= 1;
  }
  owed_ = std::min(owed_, 1.0);
  if (!unsent_.empty()) {
    const ssize_t sent = ::send(tcp_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      unsent_.erase(0, static_cast<size_t>(sent));
      bytesSent_ += sent;
    }
  }
  drain();
}

void StateFlooder::report(bool machine) const {
  if (machine) {
    std::printf("state_flood_rate=%.1f\nstate_flood_requests=%" PRId64 "\nstate_flood_answers=%" PRId64
                "\nstate_flood_bytes_received=%" PRId64 "\n",
                rate_, requestsSent(), answers_, bytesReceived_);
  } else {
    std::printf("state flood           %" PRId64 " \"*U*\" sent, %" PRId64 " answered (%" PRId64 " bytes back)\n",
                requestsSent(), answers_, bytesReceived_);
  }
}

}  // namespace zindle::bots
