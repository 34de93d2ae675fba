// zindle-bare-relay: the yardstick of bench/run.sh. It accepts the same joins
// as the server and relays "*m*", "*A*" and "*s*" to every other player's UDP
// peer, with one epoll set and no game logic at all: what this machine can
// do for the same traffic. It does it the cheapest way the kernel offers:
// datagrams are read up to 64 at a time (recvmmsg), a relay is encoded once
// into a fixed buffer, and nothing is allocated per message. Like the server
// it sends on a beat (16 ms unless told otherwise): what a beat makes for one
// player waits in that player's buffer and leaves as one datagram of at most
// 1200 bytes of whole messages (a fuller one leaves at once), all the beat's
// datagrams in one sendmmsg, and each TCP connection gets one write a beat.
// With a beat of 0 it is the per-message relay: each relay's datagrams to
// all the others leave at once in one sendmmsg. The server is measured
// against it side by side, on equal load at the same moment, so a busy
// machine slows both alike.
//
// It answers just enough for zindle-bots: "*VC*" (welcome, slot count),
// "*mapok*" (the slot), "*uid*" (binds the datagram's peer), "*reqhealth*",
// "*UPTIME*" and "*C*". Anything else is dropped.
//
// Usage: zindle-bare-relay PORT [SEND_INTERVAL_MS]
#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kSlots = 100;
constexpr uint64_t kListener = ~uint64_t{0};
constexpr uint64_t kUdp = ~uint64_t{0} - 1;
constexpr size_t kDatagramsPerRead = 64;
constexpr size_t kDatagramBytes = 2048;
constexpr size_t kPendingBytes = 8192;
constexpr size_t kDatagramPayload = 1200;
constexpr size_t kStreamHold = 64 * 1024;

struct Player {
  int tcp = -1;
  sockaddr_in tcpAddress{};
  bool bound = false;
  sockaddr_in peer{};
  // TCP bytes after the last terminator; a client that sends more than this
  // without one loses the front.
  std::array<char, kPendingBytes> pending{};
  size_t pendingLength = 0;
  // What this beat made for the player: its next datagram, its next write.
  std::array<char, kDatagramPayload> datagram{};
  size_t datagramLength = 0;
  std::array<char, kStreamHold> stream{};
  size_t streamLength = 0;
};

Player players[kSlots + 1];
int udpSocket = -1;

// A slot made new field by field: assigning a whole Player would write its
// buffers, every page of them resident for good.
void resetPlayer(Player& player) {
  player.tcp = -1;
  player.tcpAddress = {};
  player.bound = false;
  player.peer = {};
  player.pendingLength = 0;
  player.datagramLength = 0;
  player.streamLength = 0;
}
int64_t beatNs = 16000000;  // 0: every message at once
bool held = false;          // some player's buffer holds bytes

int64_t nowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One outgoing message in server encoding ("*" goes out as U+0018, "$" ends
// it), built in place: nothing is allocated.
class Wire {
 public:
  Wire& text(std::string_view part) {
    for (char c : part) put(c == '*' ? '\x18' : c);
    return *this;
  }
  Wire& number(int value) {
    char digits[16];
    const int length = std::snprintf(digits, sizeof digits, "%d", value);
    return text(std::string_view(digits, static_cast<size_t>(length)));
  }
  std::string_view end() {
    put('$');
    return std::string_view(bytes_.data(), length_);
  }

 private:
  void put(char c) {
    if (length_ < bytes_.size()) bytes_[length_++] = c;
  }
  std::array<char, 1024> bytes_{};
  size_t length_ = 0;
};

// Client decoding in place: U+0018 is "*", U+0019 is "$".
void decode(char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] == '\x18') bytes[i] = '*';
    if (bytes[i] == '\x19') bytes[i] = '$';
  }
}

void writeTcp(int slot, std::string_view bytes) {
  ::send(players[slot].tcp, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void writeDatagram(int slot, std::string_view bytes) {
  ::sendto(udpSocket, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&players[slot].peer),
           sizeof(sockaddr_in));
}

void sendTcp(int slot, std::string_view bytes) {
  if (beatNs == 0) return writeTcp(slot, bytes);
  Player& player = players[slot];
  if (player.streamLength + bytes.size() > kStreamHold) {
    writeTcp(slot, std::string_view(player.stream.data(), player.streamLength));
    player.streamLength = 0;
  }
  if (bytes.size() > kStreamHold) return writeTcp(slot, bytes);
  std::memcpy(player.stream.data() + player.streamLength, bytes.data(), bytes.size());
  player.streamLength += bytes.size();
  held = true;
}

// Into the player's datagram of this beat; one that the message would make
// too large leaves first, and a message too large for any goes alone.
void holdDatagram(int slot, std::string_view bytes) {
  Player& player = players[slot];
  if (player.datagramLength + bytes.size() > kDatagramPayload && player.datagramLength > 0) {
    writeDatagram(slot, std::string_view(player.datagram.data(), player.datagramLength));
    player.datagramLength = 0;
  }
  if (bytes.size() >= kDatagramPayload) return writeDatagram(slot, bytes);
  std::memcpy(player.datagram.data() + player.datagramLength, bytes.data(), bytes.size());
  player.datagramLength += bytes.size();
  held = true;
}

void sendUdp(int slot, std::string_view bytes) {
  if (!players[slot].bound) return sendTcp(slot, bytes);
  if (beatNs == 0) return writeDatagram(slot, bytes);
  holdDatagram(slot, bytes);
}

// The end of a beat: every player's datagram in one system call (a datagram
// the socket refuses is skipped, as a lost one), then each TCP write.
void sendBeat() {
  static std::array<mmsghdr, kSlots> headers;
  static std::array<iovec, kSlots> parts;
  unsigned count = 0;
  for (int slot = 1; slot <= kSlots; ++slot) {
    Player& player = players[slot];
    if (player.datagramLength == 0) continue;
    parts[count] = {player.datagram.data(), player.datagramLength};
    headers[count] = {};
    headers[count].msg_hdr.msg_name = &player.peer;
    headers[count].msg_hdr.msg_namelen = sizeof player.peer;
    headers[count].msg_hdr.msg_iov = &parts[count];
    headers[count].msg_hdr.msg_iovlen = 1;
    ++count;
  }
  for (unsigned from = 0; from < count;) {
    const int sent = ::sendmmsg(udpSocket, headers.data() + from, count - from, MSG_DONTWAIT);
    from += sent > 0 ? static_cast<unsigned>(sent) : 1;
  }
  for (int slot = 1; slot <= kSlots; ++slot) {
    Player& player = players[slot];
    player.datagramLength = 0;
    if (player.streamLength == 0) continue;
    writeTcp(slot, std::string_view(player.stream.data(), player.streamLength));
    player.streamLength = 0;
  }
  held = false;
}

// The relay's datagrams to every bound player but the sender: held for the
// beat, or all in one system call at once; a datagram the socket refuses is
// skipped, as a lost one.
void relayToOthers(int sender, std::string_view bytes) {
  if (beatNs > 0) {
    for (int slot = 1; slot <= kSlots; ++slot) {
      if (slot != sender && players[slot].bound) holdDatagram(slot, bytes);
    }
    return;
  }
  static std::array<mmsghdr, kSlots> headers;
  static std::array<iovec, kSlots> parts;
  unsigned count = 0;
  for (int slot = 1; slot <= kSlots; ++slot) {
    Player& player = players[slot];
    if (slot == sender || !player.bound) continue;
    parts[count] = {const_cast<char*>(bytes.data()), bytes.size()};
    headers[count] = {};
    headers[count].msg_hdr.msg_name = &player.peer;
    headers[count].msg_hdr.msg_namelen = sizeof player.peer;
    headers[count].msg_hdr.msg_iov = &parts[count];
    headers[count].msg_hdr.msg_iovlen = 1;
    ++count;
  }
  for (unsigned from = 0; from < count;) {
    const int sent = ::sendmmsg(udpSocket, headers.data() + from, count - from, MSG_DONTWAIT);
    from += sent > 0 ? static_cast<unsigned>(sent) : 1;
  }
}

void handleTcpMessage(int slot, std::string_view message) {
  if (message.starts_with("*VC*")) {
    sendTcp(slot, Wire().text("*hi*").end());
    sendTcp(slot, Wire().text("*max*").number(kSlots).end());
    sendTcp(slot, Wire().text("*gamemode*1").end());
  } else if (message == "*mapok*") {
    sendTcp(slot, Wire().text("*connect*").number(slot).end());
  } else if (message == "*reqhealth*") {
    sendUdp(slot, Wire().text("*say*100").end());
  } else if (message == "*UPTIME*") {
    sendTcp(slot, Wire()
                      .text("*smsg*You, Player ")
                      .number(slot)
                      .text(", have been connected for 0 Minutes. The server has been up for 0 minutes")
                      .end());
  } else if (message.starts_with("*C*")) {
    Wire relay;
    const std::string_view bytes =
        relay.text("*CM*").number(slot).text(",Player ").number(slot).text(" - ").text(message.substr(3)).end();
    for (int other = 1; other <= kSlots; ++other) {
      if (players[other].tcp >= 0) sendTcp(other, bytes);
    }
  }
}

int slotOfPeer(const sockaddr_in& address) {
  for (int slot = 1; slot <= kSlots; ++slot) {
    const Player& player = players[slot];
    if (player.bound && player.peer.sin_port == address.sin_port &&
        player.peer.sin_addr.s_addr == address.sin_addr.s_addr) {
      return slot;
    }
  }
  return 0;
}

void handleDatagram(const sockaddr_in& from, std::string_view text) {
  if (text.starts_with("*uid*")) {
    const int slot = std::atoi(text.data() + 5);  // the buffer ends with a zero byte
    if (slot >= 1 && slot <= kSlots && players[slot].tcp >= 0 &&
        players[slot].tcpAddress.sin_addr.s_addr == from.sin_addr.s_addr) {
      players[slot].bound = true;
      players[slot].peer = from;
    }
    return;
  }
  const int sender = slotOfPeer(from);
  if (sender == 0) return;
  const size_t end = text.find('$');
  if (end == std::string_view::npos) return;
  for (std::string_view tag : {std::string_view("*m*"), std::string_view("*A*"), std::string_view("*s*")}) {
    if (!text.starts_with(tag)) continue;
    Wire relay;
    const std::string_view values = text.substr(tag.size(), end - tag.size());
    relayToOthers(sender, relay.text(tag).number(sender).text(",").text(values).end());
    return;
  }
  if (text.substr(0, end) == "*reqhealth*") sendUdp(sender, Wire().text("*say*100").end());
}

// Every datagram waiting, up to 64 a system call.
void readDatagrams() {
  static std::array<std::array<char, kDatagramBytes + 1>, kDatagramsPerRead> buffers;
  static std::array<sockaddr_in, kDatagramsPerRead> sources;
  static std::array<iovec, kDatagramsPerRead> parts;
  static std::array<mmsghdr, kDatagramsPerRead> headers;
  while (true) {
    for (size_t i = 0; i < kDatagramsPerRead; ++i) {
      // One byte is kept for the end that atoi needs after "*uid*".
      parts[i] = {buffers[i].data(), kDatagramBytes};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = &sources[i];
      headers[i].msg_hdr.msg_namelen = sizeof sources[i];
      headers[i].msg_hdr.msg_iov = &parts[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(udpSocket, headers.data(), kDatagramsPerRead, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
      const size_t length = headers[i].msg_len;
      buffers[i][length] = '\0';
      decode(buffers[i].data(), length);
      handleDatagram(sources[i], std::string_view(buffers[i].data(), length));
    }
    if (static_cast<size_t>(got) < kDatagramsPerRead) return;
  }
}

void readTcp(int slot) {
  Player& player = players[slot];
  char buffer[4096];
  const ssize_t got = ::recv(player.tcp, buffer, sizeof buffer, 0);
  if (got <= 0) {
    ::close(player.tcp);
    resetPlayer(player);
    return;
  }
  decode(buffer, static_cast<size_t>(got));
  for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
    if (buffer[i] != '$') {
      if (player.pendingLength == kPendingBytes) player.pendingLength = 0;
      player.pending[player.pendingLength++] = buffer[i];
      continue;
    }
    const std::string_view message(player.pending.data(), player.pendingLength);
    player.pendingLength = 0;
    handleTcpMessage(slot, message);
    if (player.tcp < 0) return;
  }
}

void watch(int epoll, int fd, uint64_t key) {
  epoll_event event{};
  // Without EPOLLET the watch is level-triggered: input left unread is reported by the next wait.
  // The single accept and single recv per event rely on this.
  event.events = EPOLLIN;
  event.data.u64 = key;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "Usage: zindle-bare-relay PORT [SEND_INTERVAL_MS]\n");
    return 64;
  }
  if (argc == 3) beatNs = static_cast<int64_t>(std::atoi(argv[2])) * 1000000;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  udpSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 100) != 0 ||
      ::bind(udpSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("zindle-bare-relay");
    return 1;
  }
  // The same socket buffers as the server gives itself.
  constexpr int kBytes = 4 * 1024 * 1024;
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(udpSocket, SOL_SOCKET, forced, &kBytes, sizeof kBytes) != 0) {
      ::setsockopt(udpSocket, SOL_SOCKET, plain, &kBytes, sizeof kBytes);
    }
  }
  const int epoll = ::epoll_create1(0);
  watch(epoll, listener, kListener);
  watch(epoll, udpSocket, kUdp);
  std::printf("relaying on port %s, a beat of %lld ms\n", argv[1], static_cast<long long>(beatNs / 1000000));
  std::fflush(stdout);

  // The beat keeps its grid, as the server's passes do; the relay wakes for
  // it only when something is held.
  int64_t nextBeatNs = nowNs() + beatNs;
  epoll_event events[128];
  while (true) {
    int timeoutMs = -1;
    if (beatNs > 0 && held) {
      const int64_t left = nextBeatNs - nowNs();
      timeoutMs = left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
    }
    const int count = ::epoll_wait(epoll, events, 128, timeoutMs);
    for (int i = 0; i < count; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kListener) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK);
        if (fd < 0) continue;
        int slot = 1;
        while (slot <= kSlots && players[slot].tcp >= 0) ++slot;
        if (slot > kSlots) {
          ::close(fd);
          continue;
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        resetPlayer(players[slot]);
        players[slot].tcp = fd;
        players[slot].tcpAddress = from;
        watch(epoll, fd, static_cast<uint64_t>(slot));
      } else if (key == kUdp) {
        readDatagrams();
      } else {
        readTcp(static_cast<int>(key));
      }
    }
    if (beatNs == 0) continue;
    const int64_t now = nowNs();
    if (now < nextBeatNs) continue;
    if (held) sendBeat();
    nextBeatNs += beatNs * ((now - nextBeatNs) / beatNs + 1);
  }
}
