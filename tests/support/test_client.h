// A game client for end-to-end tests: a TCP connection and a UDP socket to
// the server on loopback, with the client-side encoding ("*" as U+0018, "$"
// as U+0019) and the server's messages split and decoded ("*" back from
// U+0018, one message per "$").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zindle::testing {

using namespace std::chrono_literals;

class TestClient {
 public:
  explicit TestClient(int port);
  // The same from another loopback address (127.0.0.2 and so on), for
  // players a ban by address must tell apart.
  TestClient(int port, const std::string& fromAddress);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return tcp_ >= 0; }
  // Protocol text in plain notation ("*VC*token$"), encoded for the wire.
  void sendTcp(const std::string& protocolText);
  void sendUdp(const std::string& protocolText);
  void sendRawTcp(const std::string& bytes);
  void closeTcp();

  // Joins with the token and, with bindUdp, binds the UDP socket to the slot
  // the server gave ("*connect*" after "*mapok*" tells it) and waits until a
  // "*reqhealth*" is answered by datagram. Returns the slot, 0 on failure.
  int join(const std::string& token, bool bindUdp = false);

  // The server answers a request one for one ("*UPTIME*", "*CP*",
  // "*reqhealth*"...) once a pass of its 16 ms beat: after an answer, the
  // same request is answered again once this has passed, which puts the next
  // one in a later pass whatever the machine's load (the answer left after
  // the request was handled, and the next pass begins at most 16 ms after).
  static void waitForNextPass();

  // The first TCP (or UDP) message starting with the prefix, consumed with
  // every message before it; nothing after the timeout.
  std::optional<std::string> waitForTcp(const std::string& prefix, std::chrono::milliseconds timeout = 3s);
  std::optional<std::string> waitForUdp(const std::string& prefix, std::chrono::milliseconds timeout = 3s);
  // Everything received so far and within the settle time (not consumed by a
  // wait), then cleared.
  std::vector<std::string> drainTcp(std::chrono::milliseconds settle = 200ms);
  std::vector<std::string> drainUdp(std::chrono::milliseconds settle = 200ms);
  // Raw bytes received on TCP, as they came (for "Overload$" and "OLD").
  std::string rawTcp(std::chrono::milliseconds settle = 300ms);
  // Whether the server closed the TCP connection.
  bool closedByServer(std::chrono::milliseconds timeout = 2s);

 private:
  void pump(int fd, std::string& buffer, std::vector<std::string>& messages, std::chrono::milliseconds wait);
  void settle(int fd, std::string& buffer, std::vector<std::string>& messages, std::chrono::milliseconds settle);
  std::optional<std::string> waitFor(int fd, std::string& buffer, std::vector<std::string>& messages,
                                     const std::string& prefix, std::chrono::milliseconds timeout);

  int port_;
  int tcp_ = -1;
  int udp_ = -1;
  std::string tcpBuffer_;
  std::string udpBuffer_;
  std::string tcpRaw_;
  std::vector<std::string> tcpMessages_;
  std::vector<std::string> udpMessages_;
  bool peerClosed_ = false;
};

// Protocol text in the client-side encoding.
std::string encodeClientText(const std::string& protocolText);

// The numbers after a message's tag: "*teampos*1,3000,4000" gives 1, 3000, 4000.
std::vector<long> numbersOf(const std::string& message);

}  // namespace zindle::testing
