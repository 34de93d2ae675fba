/*
 * Talks to a server over real loopback sockets, one TCP and one UDP, and turns the bytes that come
 * back into whole messages. Reading goes through pump, which moves bytes from a socket into that
 * socket's buffer and cuts finished messages off into its list; waitFor, settle and closedByServer
 * decide how long to keep pumping. Messages stay listed until a wait or a drain takes them, so
 * what a wait skipped over is gone for later calls.
 */
#include "test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace zindle::testing {

std::string encodeClientText(const std::string& protocolText) {
  std::string bytes;
  for (char c : protocolText) bytes += c == '*' ? '\x18' : (c == '$' ? '\x19' : c);
  return bytes;
}

namespace {

sockaddr_in serverAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

}  // namespace

TestClient::TestClient(int port) : TestClient(port, "127.0.0.1") {}

// A failed bind or connect leaves tcp_ at -1, which connected() reports and the TCP calls treat as
// nothing to do. The local port stays 0, so the system picks a free one for each socket.
TestClient::TestClient(int port, const std::string& fromAddress) : port_(port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, fromAddress.c_str(), &local.sin_addr);
  tcp_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = serverAddress(port);
  // Bound first only when it is another address: the usual client lets the
  // system choose, as it always has.
  const bool own = fromAddress != "127.0.0.1";
  if ((own && ::bind(tcp_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ||
      ::connect(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(tcp_);
    tcp_ = -1;
  }
  // Small messages leave at once instead of being held back to be joined with later ones.
  int on = 1;
  if (tcp_ >= 0) ::setsockopt(tcp_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  udp_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::bind(udp_, reinterpret_cast<sockaddr*>(&local), sizeof local);
}

TestClient::~TestClient() {
  closeTcp();
  if (udp_ >= 0) ::close(udp_);
}

void TestClient::sendRawTcp(const std::string& bytes) {
  // Writing to a connection the server has closed would otherwise raise SIGPIPE and end the whole
  // test program.
  if (tcp_ >= 0) ::send(tcp_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void TestClient::sendTcp(const std::string& protocolText) { sendRawTcp(encodeClientText(protocolText)); }

void TestClient::sendUdp(const std::string& protocolText) {
  std::string bytes = encodeClientText(protocolText);
  sockaddr_in address = serverAddress(port_);
  ::sendto(udp_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

void TestClient::closeTcp() {
  if (tcp_ >= 0) ::close(tcp_);
  // Keeps the destructor from closing the descriptor a second time, when its number may already
  // belong to another socket.
  tcp_ = -1;
}

// Each step waits for the server's answer before the next is sent; a missing answer gives 0 after
// the wait's timeout.
int TestClient::join(const std::string& token, bool bindUdp) {
  sendTcp("*VC*" + token + "$");
  if (!waitForTcp("*hi*")) return 0;
  sendTcp("*mapok*$");
  std::optional<std::string> connect = waitForTcp("*connect*");
  if (!connect) return 0;
  // The tag "*connect*" is nine characters long, so "*connect*3" gives slot 3.
  int slot = std::stoi(connect->substr(9));
  if (bindUdp) {
    // The binding has no answer of its own. The server serves datagrams
    // before TCP data, so a health request sent right after it is answered
    // by datagram once the binding holds.
    sendUdp("*uid*" + std::to_string(slot) + "$");
    sendTcp("*reqhealth*$");
    if (!waitForUdp("*say*")) return 0;
    // A test's own "*reqhealth*" next is then answered too.
    waitForNextPass();
  }
  return slot;
}

void TestClient::waitForNextPass() { std::this_thread::sleep_for(20ms); }

// Blocks up to the given wait for the first bytes, then takes what has already arrived without
// blocking. A message whose "$" has not come yet stays in the buffer for a later call.
void TestClient::pump(int fd, std::string& buffer, std::vector<std::string>& messages,
                      std::chrono::milliseconds wait) {
  if (fd < 0) return;
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return;
  char chunk[65536];
  while (true) {
    ssize_t received = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    // Zero bytes on TCP mean the server closed its side; on UDP they are just an empty datagram.
    if (received == 0 && fd == tcp_) peerClosed_ = true;
    if (received <= 0) break;
    // Kept apart from the buffer, which loses its bytes as messages are cut off.
    if (fd == tcp_) tcpRaw_.append(chunk, static_cast<size_t>(received));
    buffer.append(chunk, static_cast<size_t>(received));
  }
  size_t end;
  // With "a$b" in the buffer, "a" becomes a message and "b" waits for its end.
  while ((end = buffer.find('$')) != std::string::npos) {
    std::string message = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    for (char& c : message) {
      if (c == '\x18') c = '*';
    }
    messages.push_back(message);
  }
}

std::optional<std::string> TestClient::waitFor(int fd, std::string& buffer, std::vector<std::string>& messages,
                                               const std::string& prefix, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (size_t i = 0; i < messages.size(); ++i) {
      // Searching backwards from position 0 can match at the very start only, so this tests for a
      // prefix.
      if (messages[i].rfind(prefix, 0) == 0) {
        std::string found = messages[i];
        messages.erase(messages.begin(), messages.begin() + static_cast<long>(i) + 1);
        return found;
      }
    }
    // The clock is looked at after the list, so a message already received is found even with a
    // timeout of 0.
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    pump(fd, buffer, messages, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
}

std::optional<std::string> TestClient::waitForTcp(const std::string& prefix, std::chrono::milliseconds timeout) {
  return waitFor(tcp_, tcpBuffer_, tcpMessages_, prefix, timeout);
}

std::optional<std::string> TestClient::waitForUdp(const std::string& prefix, std::chrono::milliseconds timeout) {
  return waitFor(udp_, udpBuffer_, udpMessages_, prefix, timeout);
}

void TestClient::settle(int fd, std::string& buffer, std::vector<std::string>& messages,
                        std::chrono::milliseconds settle) {
  // Everything that arrives within the settle time, not only the first part.
  auto deadline = std::chrono::steady_clock::now() + settle;
  // Pumps at least once, even with a settle time of 0. It stops early once the server has closed
  // TCP, since poll would then return at once every time and the loop would spin.
  do {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pump(fd, buffer, messages, left.count() > 0 ? left : 0ms);
  } while (std::chrono::steady_clock::now() < deadline && !(fd == tcp_ && peerClosed_));
}

std::vector<std::string> TestClient::drainTcp(std::chrono::milliseconds settleTime) {
  settle(tcp_, tcpBuffer_, tcpMessages_, settleTime);
  std::vector<std::string> out;
  out.swap(tcpMessages_);
  return out;
}

std::vector<std::string> TestClient::drainUdp(std::chrono::milliseconds settleTime) {
  settle(udp_, udpBuffer_, udpMessages_, settleTime);
  std::vector<std::string> out;
  out.swap(udpMessages_);
  return out;
}

std::string TestClient::rawTcp(std::chrono::milliseconds settleTime) {
  settle(tcp_, tcpBuffer_, tcpMessages_, settleTime);
  // Never cleared, so this is the whole stream since the connection was made. The messages split
  // off on the way stay listed for later waits and drains.
  return tcpRaw_;
}

bool TestClient::closedByServer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!peerClosed_ && std::chrono::steady_clock::now() < deadline) pump(tcp_, tcpBuffer_, tcpMessages_, 50ms);
  return peerClosed_;
}

// The search from 1 passes over the leading "*" and finds the one that ends the tag: in
// "*teampos*1,3000,4000" it is at 8, so the numbers start at 9. Nothing after the tag gives an
// empty list; a field that does not start with a number makes std::stol throw.
std::vector<long> numbersOf(const std::string& message) {
  std::vector<long> numbers;
  size_t at = message.find('*', 1) + 1;
  while (at < message.size()) {
    size_t end = message.find(',', at);
    if (end == std::string::npos) end = message.size();
    numbers.push_back(std::stol(message.substr(at, end - at)));
    at = end + 1;
  }
  return numbers;
}

}  // namespace zindle::testing
