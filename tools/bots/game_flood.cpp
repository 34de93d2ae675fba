#include "game_flood.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "play.h"
#include "relay_check.h"

namespace zindle::bots {

namespace {

// One write of the byte-rate floods: as large as one read of the server.
constexpr size_t kChunkBytes = 4096;
// What the server does not take in time is not owed later: the rate is a
// ceiling, and the bytes sent are what is reported.
constexpr double kMostOwedBytes = 4.0 * kChunkBytes;
// The rejoin flood's bound in count (its time is the load's).
constexpr int64_t kMostRejoins = 1000000;
// Connections that sent "*DISCON*" are closed a few cycles later, once the
// server has surely read it (closing at once could reset the connection
// before it does); with the one being joined they stay within the four
// connections the server takes from one address.
constexpr size_t kLeavingKept = 3;
constexpr int64_t kRejoinStepTimeoutNs = 3000000000;
// The first base the captures flood waits for comes with a round, which
// starts at the server's next count of its players, every 10 seconds.
constexpr int kTeamBaseWaitMs = 25000;
constexpr int64_t kTeam = 1;

int64_t nowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// The messages of a "*U*" answer: by datagram the fast half of each player
// ("*L*", "*m*", "*WS*", "*s*"), by TCP the slow half ("*V*", "*Q*", "*W*",
// "*T*"). A relayed movement is "*m*" too, with four fields to the answer's
// three; the other relays of those tags (positions, speeds, shot states,
// team changes) are not sent by players beside a vtexts flood.
bool isStateReportPart(const std::string& message) {
  if (startsWith(message, "*m*")) return std::count(message.begin(), message.end(), ',') == 2;
  for (const char* tag : {"*L*", "*WS*", "*s*", "*V*", "*Q*", "*W*", "*T*"}) {
    if (startsWith(message, tag)) return true;
  }
  return false;
}

// Reads what waits on a socket and drops it.
void discard(int fd) {
  char buffer[65536];
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

GameFlood::GameFlood(const sockaddr_in& server, std::string token, GameFloodKind kind, double bytesPerSecond)
    : server_(server),
      token_(std::move(token)),
      kind_(kind),
      bytesPerSecond_(bytesPerSecond),
      messages_(static_cast<uint64_t>(nowNs())) {
  local_.sin_family = AF_INET;
  ::inet_pton(AF_INET, kGameFloodAddress, &local_.sin_addr);
}

GameFlood::~GameFlood() {
  for (Link& link : links_) {
    if (link.tcp >= 0) ::close(link.tcp);
    if (link.udp >= 0) ::close(link.udp);
  }
  if (rejoin_.tcp >= 0) ::close(rejoin_.tcp);
  for (int fd : leaving_) ::close(fd);
}

bool GameFlood::connectTcp(Link& link) {
  link.tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  return link.tcp >= 0 && ::bind(link.tcp, reinterpret_cast<const sockaddr*>(&local_), sizeof local_) == 0 &&
         ::connect(link.tcp, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) == 0;
}

void GameFlood::sendAll(Link& link, const std::string& text) {
  const std::string bytes = encodeForServer(text);
  size_t done = 0;
  const int64_t deadline = nowNs() + 3000000000;
  while (done < bytes.size() && nowNs() < deadline) {
    const ssize_t sent = ::send(link.tcp, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      done += static_cast<size_t>(sent);
      bytesSent_ += sent;
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    // The server's answers must not fill up meanwhile.
    read(link);
    pollfd entry{link.tcp, POLLOUT, 0};
    ::poll(&entry, 1, 10);
  }
}

bool GameFlood::waitFor(Link& link, const std::string& prefix, int timeoutMs, std::string* message) {
  const int64_t deadline = nowNs() + int64_t{timeoutMs} * 1000000;
  while (nowNs() < deadline) {
    pollfd entry{link.tcp, POLLIN, 0};
    if (::poll(&entry, 1, 10) <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::recv(link.tcp, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) continue;
    bool found = false;
    for (const std::string& received : splitMessages(link.pending, std::string_view(chunk, static_cast<size_t>(got)))) {
      handle(link, received);
      if (!found && startsWith(received, prefix)) {
        found = true;
        if (message != nullptr) *message = received;
      }
    }
    if (found) return true;
  }
  return false;
}

int GameFlood::waitOwnSlot(Link& link, int timeoutMs) {
  const int64_t deadline = nowNs() + int64_t{timeoutMs} * 1000000;
  std::string previous;
  while (nowNs() < deadline) {
    pollfd entry{link.tcp, POLLIN, 0};
    if (::poll(&entry, 1, 10) <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::recv(link.tcp, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0) return 0;
    if (got < 0) continue;
    int slot = 0;
    for (const std::string& received : splitMessages(link.pending, std::string_view(chunk, static_cast<size_t>(got)))) {
      handle(link, received);
      if (slot == 0 && received == previous) slot = slotOfMessage(received, "*connect*").value_or(0);
      previous = received;
    }
    if (slot != 0) return slot;
  }
  return 0;
}

bool GameFlood::joinLink(Link& link, bool bindUdp, std::string& error) {
  const std::string who = std::string("the ") + gameFloodKindName(kind_) + " flood's player";
  if (!connectTcp(link)) {
    error = who + " cannot connect from " + kGameFloodAddress;
    return false;
  }
  // The handshake takes its whole read: nothing may follow it in the write.
  sendAll(link, "*VC*" + token_ + "$");
  if (!waitFor(link, "*hi*", 3000, nullptr)) {
    error = who + " got no welcome";
    return false;
  }
  // Asked twice in one write, as zindle-bots' players ask: the two answers
  // come one right after the other, which no two announcements of other
  // players' joins ("*connect*" too) do.
  sendAll(link, "*mapok*$*mapok*$");
  link.slot = waitOwnSlot(link, 3000);
  if (link.slot == 0) {
    error = who + " got no slot number";
    return false;
  }
  if (!bindUdp) return true;
  link.udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::bind(link.udp, reinterpret_cast<const sockaddr*>(&local_), sizeof local_);
  ::connect(link.udp, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  // The binding has no answer of its own: a health request answered by
  // datagram shows that it holds.
  const std::string bind = encodeForServer("*uid*" + std::to_string(link.slot) + "$");
  for (int attempt = 0; attempt < 5; ++attempt) {
    ::send(link.udp, bind.data(), bind.size(), 0);
    sendAll(link, "*reqhealth*$");
    const int64_t deadline = nowNs() + 500000000;
    while (nowNs() < deadline) {
      pollfd entry{link.udp, POLLIN, 0};
      if (::poll(&entry, 1, 10) <= 0) continue;
      char chunk[4096];
      const ssize_t got = ::recv(link.udp, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0 && std::string_view(chunk, static_cast<size_t>(got)).find("\x18say\x18") != std::string_view::npos) {
        return true;
      }
    }
  }
  error = who + "'s UDP peer could not be bound";
  return false;
}

bool GameFlood::getReady(std::string& error) {
  Link& flooder = links_.front();
  switch (kind_) {
    case GameFloodKind::shots: {
      // Alive on a free cell the server names: it traces only the shots
      // of a living player.
      sendAll(flooder, "*spa*$");
      std::string answer;
      Cell cell;
      if (!waitFor(flooder, "*spa*", 3000, &answer) || !readSpawnAnswer(answer, cell)) {
        error = "the shots flood's player got no spawn point";
        return false;
      }
      sendAll(flooder, "*X*" + std::to_string(cell.x * 1000 + 500) + "," + std::to_string(cell.y * 1000 + 500) + "$");
      return true;
    }
    case GameFloodKind::captures: {
      // In a running round "*connected*" names the bases at once; otherwise
      // they come with the next round.
      sendAll(flooder, "*connected*$");
      const int64_t deadline = nowNs() + int64_t{kTeamBaseWaitMs} * 1000000;
      while (baseX_ < 0 && nowNs() < deadline) {
        waitFor(flooder, "*teampos*" + std::to_string(kTeam) + ",", 100, nullptr);
      }
      if (baseX_ < 0) {
        error = "the captures flood got no team base in 25 s: is the server in Capture the flag (mode 4)?";
        return false;
      }
      sendAll(flooder, "*T*" + std::to_string(kTeam) + "$*UL*" + std::to_string(baseX_) + "," +
                           std::to_string(baseY_) + "$");
      return true;
    }
    case GameFloodKind::vtexts:
      for (size_t i = 0; i < links_.size(); ++i) sendAll(links_[i], "*V*" + FloodMessages::vText(static_cast<int>(i)) + "$");
      return true;
    case GameFloodKind::kills:
    case GameFloodKind::requests:
    case GameFloodKind::rejoin:
      return true;
  }
  return true;
}

bool GameFlood::join(std::string& error) {
  if (kind_ == GameFloodKind::rejoin) return true;  // it holds no slot for long
  links_.resize(static_cast<size_t>(gameFloodSlots(kind_)));
  for (size_t i = 0; i < links_.size(); ++i) {
    // The flooding player binds a UDP peer, as a client does, so that what
    // the server answers by datagram comes by datagram.
    if (!joinLink(links_[i], i == 0, error)) return false;
  }
  // The flooder's own slots are not the others that kill reports name.
  for (const Link& link : links_) messages_.playerLeft(link.slot);
  messages_.setOwnSlot(links_.front().slot);
  if (!getReady(error)) return false;
  for (Link& link : links_) read(link);  // what came while joining is not counted
  return true;
}

void GameFlood::handle(Link& link, const std::string& message) {
  if (std::optional<int> slot = slotOfMessage(message, "*connect*")) {
    messages_.playerJoined(*slot);
  } else if (std::optional<int> gone = slotOfMessage(message, "*discon*")) {
    messages_.playerLeft(*gone);
  } else if (kind_ == GameFloodKind::captures && readTeamBase(message, kTeam, baseX_, baseY_)) {
    // A new round moves the base: the flooder goes to stand on it again.
    if (&link == &links_.front() && flooding_) {
      link.unsent += encodeForServer("*UL*" + std::to_string(baseX_) + "," + std::to_string(baseY_) + "$");
    }
  } else if (message == "*FR*-1") {
    ++captures_;
  } else if (kind_ == GameFloodKind::vtexts && &link == &links_.front() &&
             startsWith(message, "*V*" + std::to_string(link.slot) + ",")) {
    ++stateAnswers_;
  }
}

void GameFlood::read(Link& link) {
  // The figures are of what the flooding player (the asker of vtexts) is
  // sent; the other players' sockets are only emptied.
  const bool counted = flooding_ && &link == &links_.front();
  char chunk[65536];
  for (int fd : {link.tcp, link.udp}) {
    if (fd < 0) continue;
    while (true) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) break;
      if (counted) bytesReceived_ += got;
      std::string datagram;
      std::string& pending = fd == link.tcp ? link.pending : datagram;
      for (const std::string& message : splitMessages(pending, std::string_view(chunk, static_cast<size_t>(got)))) {
        handle(link, message);
        if (counted && isStateReportPart(message)) stateReportBytes_ += static_cast<int64_t>(message.size()) + 1;
      }
    }
  }
}

void GameFlood::tick(int64_t now) {
  if (firstTickNs_ < 0) firstTickNs_ = now;
  flooding_ = true;
  lastTickNs_ = now;
  for (Link& link : links_) read(link);
  for (int fd : leaving_) discard(fd);
  if (kind_ == GameFloodKind::rejoin) {
    rejoin(now);
  } else {
    flood(now);
  }
}

void GameFlood::drain() {
  for (Link& link : links_) {
    for (int fd : {link.tcp, link.udp}) {
      if (fd >= 0) discard(fd);
    }
  }
  for (int fd : leaving_) discard(fd);
}

void GameFlood::flood(int64_t now) {
  if (links_.empty()) return;
  if (lastNs_ >= 0) owed_ += bytesPerSecond_ * static_cast<double>(now - lastNs_) / 1e9;
  lastNs_ = now;
  owed_ = std::min(owed_, kMostOwedBytes);
  Link& link = links_.front();
  while (owed_ >= 1) {
    if (link.unsent.empty()) link.unsent = encodeForServer(messages_.batch(kind_, kChunkBytes));
    const size_t want = std::min(link.unsent.size(), static_cast<size_t>(owed_));
    const ssize_t sent = ::send(link.tcp, link.unsent.data(), want, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent <= 0) return;
    bytesSent_ += sent;
    owed_ -= static_cast<double>(sent);
    link.unsent.erase(0, static_cast<size_t>(sent));
  }
}

void GameFlood::closeRejoin(bool refused) {
  if (rejoin_.tcp >= 0) ::close(rejoin_.tcp);
  rejoin_ = Rejoin{};
  if (refused) ++rejoinsRefused_;
}

// One step of the rejoin cycle; false when it has to wait for the server.
bool GameFlood::rejoinStep(int64_t now) {
  switch (rejoin_.step) {
    case Rejoin::Step::none: {
      rejoin_.tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      int on = 1;
      // The port is chosen at connect, by the whole address pair: a new
      // connection a millisecond does not run out of ports to bind.
      ::setsockopt(rejoin_.tcp, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
      if (rejoin_.tcp < 0 || ::bind(rejoin_.tcp, reinterpret_cast<const sockaddr*>(&local_), sizeof local_) != 0 ||
          (::connect(rejoin_.tcp, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0 &&
           errno != EINPROGRESS)) {
        closeRejoin(true);
        return false;
      }
      rejoin_.step = Rejoin::Step::connecting;
      rejoin_.sinceNs = now;
      return true;
    }
    case Rejoin::Step::connecting: {
      pollfd entry{rejoin_.tcp, POLLOUT, 0};
      if (::poll(&entry, 1, 0) <= 0) {
        if (now - rejoin_.sinceNs > kRejoinStepTimeoutNs) closeRejoin(true);
        return false;
      }
      int failure = 0;
      socklen_t length = sizeof failure;
      ::getsockopt(rejoin_.tcp, SOL_SOCKET, SO_ERROR, &failure, &length);
      const std::string hello = encodeForServer("*VC*" + token_ + "$");
      if (failure != 0 || ::send(rejoin_.tcp, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
        closeRejoin(true);
        return true;
      }
      bytesSent_ += static_cast<int64_t>(hello.size());
      rejoin_.step = Rejoin::Step::welcoming;
      rejoin_.sinceNs = now;
      return true;
    }
    case Rejoin::Step::welcoming: {
      char chunk[8192];
      const ssize_t got = ::recv(rejoin_.tcp, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closeRejoin(true);  // refused: "Overload", a closed connection
        return true;
      }
      if (got < 0) {
        if (now - rejoin_.sinceNs > kRejoinStepTimeoutNs) closeRejoin(true);
        return false;
      }
      bytesReceived_ += got;
      bool welcomed = false;
      for (const std::string& message : splitMessages(rejoin_.pending, std::string_view(chunk, static_cast<size_t>(got)))) {
        welcomed = welcomed || message == "*hi*";
      }
      if (!welcomed) return true;
      const std::string leave = encodeForServer("*me*" + FloodMessages::freshName(rejoins_ + 1) + "$*DISCON*$");
      if (::send(rejoin_.tcp, leave.data(), leave.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(leave.size())) {
        bytesSent_ += static_cast<int64_t>(leave.size());
        ++rejoins_;
      }
      leaving_.push_back(rejoin_.tcp);
      rejoin_ = Rejoin{};
      while (leaving_.size() > kLeavingKept) {
        discard(leaving_.front());
        ::close(leaving_.front());
        leaving_.pop_front();
      }
      return true;
    }
  }
  return false;
}

void GameFlood::rejoin(int64_t now) {
  // As fast as the server answers, for a millisecond: waits on its own
  // socket in between.
  const int64_t until = now + 1000000;
  while (rejoins_ < kMostRejoins) {
    const int64_t at = nowNs();
    if (at >= until) return;
    if (rejoinStep(at)) continue;
    if (rejoin_.tcp < 0) return;  // no socket to be had: the next tick tries again
    pollfd entry{rejoin_.tcp, static_cast<short>(rejoin_.step == Rejoin::Step::connecting ? POLLOUT : POLLIN), 0};
    const timespec wait{0, std::min<int64_t>(until - at, 200000)};
    ::ppoll(&entry, 1, &wait, nullptr);
  }
}

void GameFlood::report(bool machine) const {
  const double seconds = firstTickNs_ < 0 ? 0 : static_cast<double>(lastTickNs_ - firstTickNs_) / 1e9;
  const double perSecond = seconds > 0 ? static_cast<double>(bytesReceived_) / seconds : 0;
  if (machine) {
    std::printf("flood_kind=%s\nflood_slots=%d\nflood_seconds=%.2f\nflood_bytes_received=%" PRId64
                "\nflood_bytes_received_per_second=%.0f\nflood_state_report_bytes=%" PRId64
                "\nflood_captures=%" PRId64 "\nflood_state_answers=%" PRId64 "\nflood_rejoins=%" PRId64
                "\nflood_rejoins_refused=%" PRId64 "\n",
                gameFloodKindName(kind_), kind_ == GameFloodKind::rejoin ? 0 : gameFloodSlots(kind_), seconds,
                bytesReceived_, perSecond, stateReportBytes_, captures_, stateAnswers_, rejoins_, rejoinsRefused_);
    return;
  }
  std::printf("flood                 %s from %s: %" PRId64 " bytes sent, %" PRId64 " received in %.1f s (%.0f a second)\n",
              gameFloodKindName(kind_), kGameFloodAddress, bytesSent_, bytesReceived_, seconds, perSecond);
  if (kind_ == GameFloodKind::captures) std::printf("captures counted      %" PRId64 "\n", captures_);
  if (kind_ == GameFloodKind::vtexts) std::printf("state answers         %" PRId64 "\n", stateAnswers_);
  if (kind_ == GameFloodKind::rejoin) {
    std::printf("rejoins               %" PRId64 " (%" PRId64 " refused or timed out)\n", rejoins_, rejoinsRefused_);
  }
}

}  // namespace zindle::bots
