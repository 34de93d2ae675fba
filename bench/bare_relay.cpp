// zindle-bare-relay: the yardstick of bench/run.sh. It accepts the same joins
// as the server and relays "*m*", "*A*" and "*s*" to every other player's UDP
// peer, with one epoll set and no game logic at all: what this machine can
// do for the same traffic. The server is measured against it in the same
// run, so a busy machine slows both alike.
//
// It answers just enough for zindle-bots: "*VC*" (welcome, slot count),
// "*mapok*" (the slot), "*uid*" (binds the datagram's peer), "*reqhealth*",
// "*UPTIME*" and "*C*". Anything else is dropped.
//
// Usage: zindle-bare-relay PORT
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Slots run from 1 to 100. Entry 0 of the players array stays unused, so slotOfPeer can return 0
// for "no such player".
constexpr int kSlots = 100;
// Epoll keys share one 64-bit space: a player's key is its slot number, 1 to 100, so the two
// largest values can't collide with one.
constexpr uint64_t kListener = ~uint64_t{0};
constexpr uint64_t kUdp = ~uint64_t{0} - 1;

// A slot is free while tcp is -1. Assigning a fresh Player{} frees it and also drops the binding
// and half-read bytes, so the next player there inherits neither.
struct Player {
  int tcp = -1;
  sockaddr_in tcpAddress{};
  bool bound = false;
  sockaddr_in peer{};
  std::string pending;  // TCP bytes after the last terminator
};

Player players[kSlots + 1];
int udpSocket = -1;

// Server-side encoding: "*" goes out as U+0018, "$" ends the message.
std::string encode(const std::string& text) {
  std::string bytes;
  for (char c : text) bytes += c == '*' ? '\x18' : c;
  bytes += '$';
  return bytes;
}

// Client-side decoding: U+0018 is "*", U+0019 is "$".
std::string decode(const char* bytes, size_t length) {
  std::string text(bytes, length);
  for (char& c : text) {
    if (c == '\x18') c = '*';
    if (c == '\x19') c = '$';
  }
  return text;
}

// MSG_NOSIGNAL keeps a closed connection from ending the process with SIGPIPE. The result is
// ignored: what a full socket buffer won't take is dropped, not queued.
void sendTcp(int slot, const std::string& text) {
  const std::string bytes = encode(text);
  ::send(players[slot].tcp, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void sendUdp(int slot, const std::string& text) {
  // Until "*uid*" has bound a UDP peer there is no address to send to, so the text goes over TCP.
  if (!players[slot].bound) return sendTcp(slot, text);
  const std::string bytes = encode(text);
  ::sendto(udpSocket, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&players[slot].peer),
           sizeof(sockaddr_in));
}

// Searching backwards from position 0 tests only the start of the text, so a long message isn't
// scanned.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void handleTcpMessage(int slot, const std::string& message) {
  if (startsWith(message, "*VC*")) {
    sendTcp(slot, "*hi*");
    sendTcp(slot, "*max*" + std::to_string(kSlots));
    sendTcp(slot, "*gamemode*1");
  } else if (message == "*mapok*") {
    sendTcp(slot, "*connect*" + std::to_string(slot));
  } else if (message == "*reqhealth*") {
    sendUdp(slot, "*say*100");
  } else if (message == "*UPTIME*") {
    sendTcp(slot, "*smsg*You, Player " + std::to_string(slot) +
                      ", have been connected for 0 Minutes. The server has been up for 0 minutes");
  } else if (startsWith(message, "*C*")) {
    // "*C*hello" from slot 3 becomes "*CM*3,Player 3 - hello". The loop below sends it to the
    // sender too.
    const std::string relay = "*CM*" + std::to_string(slot) + ",Player " + std::to_string(slot) + " - " + message.substr(3);
    for (int other = 1; other <= kSlots; ++other) {
      if (players[other].tcp >= 0) sendTcp(other, relay);
    }
  }
}

int slotOfPeer(const sockaddr_in& address) {
  for (int slot = 1; slot <= kSlots; ++slot) {
    const Player& player = players[slot];
    // Both sides are in network byte order, so they compare without conversion.
    if (player.bound && player.peer.sin_port == address.sin_port && player.peer.sin_addr.s_addr == address.sin_addr.s_addr) {
      return slot;
    }
  }
  return 0;
}

void handleDatagram(const sockaddr_in& from, const std::string& text) {
  if (startsWith(text, "*uid*")) {
    // atoi stops at the first non-digit, so "*uid*7$" gives 7. Text without a number gives 0,
    // which the range check rejects before it can index the array.
    const int slot = std::atoi(text.c_str() + 5);
    // The datagram must come from the IP address of the slot's TCP connection; the port may
    // differ. A repeated "*uid*" replaces the earlier peer.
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
  if (end == std::string::npos) return;
  for (const char* tag : {"*m*", "*A*", "*s*"}) {
    if (!startsWith(text, tag)) continue;
    // With "*m*3,14500,22000$" from slot 2, end is 16 and the 13 characters after the tag are
    // kept, giving "*m*2,3,14500,22000". It is encoded once, before the loop, for all receivers.
    const std::string relay =
        encode(std::string(tag) + std::to_string(sender) + "," + text.substr(std::strlen(tag), end - std::strlen(tag)));
    for (int slot = 1; slot <= kSlots; ++slot) {
      const Player& player = players[slot];
      // Unbound players are skipped here; there is no TCP fallback as in sendUdp.
      if (slot == sender || !player.bound) continue;
      ::sendto(udpSocket, relay.data(), relay.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&player.peer),
               sizeof player.peer);
    }
    return;
  }
  if (text.substr(0, end) == "*reqhealth*") sendUdp(sender, "*say*100");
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
  if (argc != 2) {
    std::fprintf(stderr, "Usage: zindle-bare-relay PORT\n");
    return 64;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  udpSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  // TCP and UDP have separate port spaces, so both sockets can bind the same number.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 100) != 0 ||
      ::bind(udpSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("zindle-bare-relay");
    return 1;
  }
  // The same socket buffers as the server gives itself.
  constexpr int kBytes = 4 * 1024 * 1024;
  // The FORCE options may exceed the system's buffer limit but need CAP_NET_ADMIN; when refused,
  // the plain option sets a size capped by that limit.
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(udpSocket, SOL_SOCKET, forced, &kBytes, sizeof kBytes) != 0) {
      ::setsockopt(udpSocket, SOL_SOCKET, plain, &kBytes, sizeof kBytes);
    }
  }
  const int epoll = ::epoll_create1(0);
  watch(epoll, listener, kListener);
  watch(epoll, udpSocket, kUdp);
  std::printf("relaying on port %s\n", argv[1]);
  // Output to a pipe or file is buffered and the loop below doesn't end, so without the flush a
  // waiting script wouldn't see this line.
  std::fflush(stdout);

  epoll_event events[128];
  char buffer[4096];
  while (true) {
    // On failure count is -1, so the inner loop is skipped and the wait starts again.
    const int count = ::epoll_wait(epoll, events, 128, -1);
    for (int i = 0; i < count; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kListener) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK);
        if (fd < 0) continue;
        // The lowest free slot is taken. If all 100 are in use, slot reaches 101 and the
        // connection is closed without a reply.
        int slot = 1;
        while (slot <= kSlots && players[slot].tcp >= 0) ++slot;
        if (slot > kSlots) {
          ::close(fd);
          continue;
        }
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        players[slot] = Player{};
        players[slot].tcp = fd;
        players[slot].tcpAddress = from;
        watch(epoll, fd, static_cast<uint64_t>(slot));
      } else if (key == kUdp) {
        while (true) {
          sockaddr_in from{};
          socklen_t length = sizeof from;
          const ssize_t got = ::recvfrom(udpSocket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
          // The socket is non-blocking, so an empty queue returns -1 and ends the drain.
          if (got <= 0) break;
          handleDatagram(from, decode(buffer, static_cast<size_t>(got)));
        }
      } else {
        const auto slot = static_cast<int>(key);
        Player& player = players[slot];
        const ssize_t got = ::recv(player.tcp, buffer, sizeof buffer, 0);
        // Zero means the peer closed, negative an error. Closing the descriptor also removes it
        // from the epoll set.
        if (got <= 0) {
          ::close(player.tcp);
          player = Player{};
          continue;
        }
        // TCP keeps no message boundaries: "*map" may arrive first and "ok*$" later, so the rest
        // waits in pending until its "$" comes. One read can also complete several messages, hence
        // the loop.
        player.pending += decode(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = player.pending.find('$')) != std::string::npos) {
          const std::string message = player.pending.substr(0, end);
          player.pending.erase(0, end + 1);
          handleTcpMessage(slot, message);
        }
      }
    }
  }
}
