// zindle-bots: connects N players to a server, joins them, binds their UDP
// peers and has them move (and optionally aim, shoot and chat) at a given
// rate for a given time, while strangers may send junk datagrams. Unless told
// to send the measured load alone, the players also play (play.h): they
// spawn, walk on free cells, aim and, shooting, kill. Every relay received
// is checked (relay_check.h); the summary tells what was sent, what arrived,
// how late, and what the server cost in CPU and memory.
//
// Only for servers you run yourself: the traffic is bounded in time and rate
// and stops by itself.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cinttypes>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "forged_junk.h"
#include "game_flood.h"
#include "input_flood.h"
#include "options.h"
#include "play.h"
#include "process_stats.h"
#include "relay_check.h"
#include "rogues.h"
#include "state_flood.h"
#include "server/command_line.h"

namespace zindle::bots {
namespace {

// The monotonic clock does not jump when the system time is set, so differences and deadlines
// hold. 2 s and 5 ns give 2000000005.
int64_t nowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Lets the code write messages readably: '*' becomes byte 0x18 and '$' byte 0x19, so "*CP*$" goes
// out as 18 43 50 18 19. A literal '*' or '$' therefore cannot be sent through here.
std::string encode(const std::string& protocolText) {
  std::string bytes;
  for (char c : protocolText) bytes += c == '*' ? '\x18' : (c == '$' ? '\x19' : c);
  return bytes;
}

struct Bot {
  int tcp = -1;
  int udp = -1;
  int slot = 0;
  std::string tcpPending;
  std::vector<std::string> tcpMessages;  // during the join only
  int64_t nextMoveNs = 0;
  int64_t nextChatNs = 0;
  bool tcpLost = false;
  bool reconnectSeen = false;  // "*RECONNECT*" since the last join
  int64_t tcpBytesSent = 0;     // on this connection
  int64_t spawnEndByte = -1;    // where the last "*X*" ends in what was sent, until acknowledged
};

class Swarm {
 public:
  // The result of parsing the host is not looked at here, because main() has already refused
  // whatever does not parse.
  explicit Swarm(const Options& options) : options_(options) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<uint16_t>(options.port));
    ::inet_pton(AF_INET, options.host.c_str(), &server_.sin_addr);
  }
  // Also cleans up after a join that failed halfway: players not reached yet still hold -1.
  ~Swarm() {
    for (Bot& bot : bots_) {
      if (bot.tcp >= 0) ::close(bot.tcp);
      if (bot.udp >= 0) ::close(bot.udp);
    }
    for (int fd : junk_) ::close(fd);
  }

  // Stops at the first player that cannot join and puts that player's number, counted from 1,
  // before the error.
  bool join(std::string& error);
  // Sends the map requests of --map-requests and waits for every answer;
  // false when some did not come.
  bool timeMapRequests();
  int run();

 private:
  bool joinBots(std::string& error, int answerMs);
  void enterGame();
  std::string joinRefusal(const Bot& bot) const;
  // Reads what has come on the bot's TCP connection within the time into
  // its messages; false when the server closed it.
  bool readTcpInto(Bot& bot, int timeoutMs);
  // The index of the first message of the bot's with the prefix, waiting
  // for it; nothing after the timeout.
  std::optional<size_t> waitIndex(Bot& bot, const std::string& prefix, int timeoutMs);
  // Learns the map's free cells from spawn answers (play.h).
  void learnMap();
  // After a map change: every bot joins again and plays on the new map.
  bool rejoin(int epoll);
  // Learns the map for the game, before the load; without an answer from
  // the server the players play no game.
  void startPlay();
  bool joinStateFlooder(std::string& error);
  // Reads what comes over TCP until the deadline, for one wait at most;
  // false once the deadline has passed or the server has closed.
  bool readTcp(Bot& bot, int64_t deadline);
  std::optional<std::string> waitTcp(Bot& bot, const std::string& prefix, int timeoutMs);
  bool waitUdp(Bot& bot, const std::string& prefix, int timeoutMs);
  void sendTcp(Bot& bot, const std::string& text);
  void sendUdp(Bot& bot, const std::string& text);
  void receiveUdp(int index);
  void receiveTcp(int index);
  void sendDue(int64_t now);
  void sendMovement(Bot& bot, int b, int64_t now);
  void sendGameTcp(Bot& bot, int b, int64_t now);
  void progress(int64_t now, bool last);
  void summary();
  void summarizeGame();

  Options options_;
  sockaddr_in server_{};
  std::vector<Bot> bots_;
  std::vector<int> junk_;
  int maxPlayers_ = 0;
  int gameMode_ = 1;
  static constexpr int kBindAnswerMs = 1000;
  bool rejoinDue_ = false;  // "*RECONNECT*" came: join again
  int64_t rejoinSinceNs_ = 0;
  int64_t rejoins_ = 0;
  bool rejoinFailed_ = false;
  std::unique_ptr<RelayLedger> ledger_;
  std::unique_ptr<Rogues> rogues_;
  std::unique_ptr<ForgedJunk> forgedJunk_;
  std::unique_ptr<InputFlood> flood_;
  std::unique_ptr<GameFlood> gameFlood_;
  std::unique_ptr<StateFlooder> stateFlooder_;
  std::unique_ptr<Play> play_;
  int64_t mapChangeNs_ = -1;  // when "*RECONNECT*" came
  int64_t startNs_ = 0;
  // End of the sending. The loop of run() goes on for one more second to receive what is still
  // under way.
  int64_t loadEndNs_ = 0;
  int64_t nextUptimeNs_ = 0;
  int nextUptimeBot_ = 0;
  int64_t nextJunkNs_ = 0;
  // Carries the fraction of a datagram from one call to the next, so that low rates are not
  // rounded down to nothing.
  double junkOwed_ = 0;
  int64_t junkSent_ = 0;
  int64_t lastProgressNs_ = 0;
  int64_t tcpLost_ = 0;
  // CPU and memory over the load phase.
  double serverCpuShare_ = -1;
  double ownCpuShare_ = 0;
  // In this group -1 stands for not measured: no server process was given, or its figures could
  // not be read.
  long serverRssKb_ = -1;
  long serverPeakKb_ = -1;
  long serverAnonKb_ = -1;
  double mapRequestsMs_ = -1;
  int mapAnswers_ = 0;
};

bool Swarm::timeMapRequests() {
  if (options_.mapRequests <= 0) return true;
  Bot& bot = bots_.front();
  std::string burst;
  for (int i = 0; i < options_.mapRequests; ++i) burst += "*CP*$";
  const int64_t start = nowNs();
  sendTcp(bot, burst);
  // The server answers a request once a pass: of one write, the first only.
  // The answer goes over the bound UDP peer; a while longer shows that no
  // other follows.
  const int64_t deadline = start + 10000000000;
  int64_t quietUntil = deadline;
  while (nowNs() < std::min(deadline, quietUntil)) {
    pollfd entry{bot.udp, POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    char chunk[4096];
    ssize_t got;
    while ((got = ::recv(bot.udp, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
      std::string pending;
      for (const std::string& message : splitMessages(pending, std::string_view(chunk, static_cast<size_t>(got)))) {
        if (message.rfind("*MN*", 0) != 0) continue;
        if (++mapAnswers_ == 1) {
          mapRequestsMs_ = static_cast<double>(nowNs() - start) / 1e6;
          quietUntil = nowNs() + 200 * 1000000;
        }
      }
    }
  }
  return mapAnswers_ == 1;
}

bool Swarm::readTcp(Bot& bot, int64_t deadline) {
  const int64_t left = deadline - nowNs();
  if (left <= 0) return false;
  pollfd entry{bot.tcp, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(left / 1000000) + 1) <= 0) return true;
  char chunk[8192];
  ssize_t got = ::recv(bot.tcp, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got == 0) return false;
  if (got > 0) {
    for (std::string& message : splitMessages(bot.tcpPending, std::string_view(chunk, static_cast<size_t>(got)))) {
      bot.tcpMessages.push_back(std::move(message));
    }
  }
  return true;
}

std::optional<std::string> Swarm::waitTcp(Bot& bot, const std::string& prefix, int timeoutMs) {
  const int64_t deadline = nowNs() + int64_t{timeoutMs} * 1000000;
  while (true) {
    for (size_t i = 0; i < bot.tcpMessages.size(); ++i) {
      if (bot.tcpMessages[i].rfind(prefix, 0) == 0) {
        std::string found = bot.tcpMessages[i];
        bot.tcpMessages.erase(bot.tcpMessages.begin(), bot.tcpMessages.begin() + static_cast<long>(i) + 1);
        return found;
      }
    }
    if (!readTcp(bot, deadline)) return std::nullopt;
  }
}

std::optional<size_t> Swarm::waitIndex(Bot& bot, const std::string& prefix, int timeoutMs) {
  const int64_t deadline = nowNs() + int64_t{timeoutMs} * 1000000;
  size_t scanned = 0;
  while (true) {
    for (; scanned < bot.tcpMessages.size(); ++scanned) {
      if (bot.tcpMessages[scanned].rfind(prefix, 0) == 0) return scanned;
    }
    const int64_t left = deadline - nowNs();
    if (left <= 0 || !readTcpInto(bot, static_cast<int>(left / 1000000) + 1)) return std::nullopt;
  }
}

bool Swarm::readTcpInto(Bot& bot, int timeoutMs) {
  pollfd entry{bot.tcp, POLLIN, 0};
  if (::poll(&entry, 1, timeoutMs) <= 0) return true;
  char chunk[8192];
  const ssize_t got = ::recv(bot.tcp, chunk, sizeof chunk, MSG_DONTWAIT);
  if (got == 0) return false;
  if (got > 0) {
    for (std::string& message : splitMessages(bot.tcpPending, std::string_view(chunk, static_cast<size_t>(got)))) {
      bot.tcpMessages.push_back(std::move(message));
    }
  }
  return true;
}

// Unlike waitTcp() this keeps nothing: messages that do not match are dropped, as are those after
// the match in the same datagram.
bool Swarm::waitUdp(Bot& bot, const std::string& prefix, int timeoutMs) {
  const int64_t deadline = nowNs() + int64_t{timeoutMs} * 1000000;
  while (true) {
    const int64_t left = deadline - nowNs();
    if (left <= 0) return false;
    pollfd entry{bot.udp, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left / 1000000) + 1) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::recv(bot.udp, chunk, sizeof chunk, MSG_DONTWAIT);
    // A connected UDP socket can report an earlier ICMP error here, such as a refused port; that
    // does not end the wait.
    if (got <= 0) continue;
    std::string pending;
    for (const std::string& message : splitMessages(pending, std::string_view(chunk, static_cast<size_t>(got)))) {
      if (message.rfind(prefix, 0) == 0) return true;
    }
  }
}

void Swarm::sendTcp(Bot& bot, const std::string& text) {
  const std::string bytes = encode(text);
  const ssize_t sent = ::send(bot.tcp, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (sent > 0) bot.tcpBytesSent += sent;
  if (sent != static_cast<ssize_t>(bytes.size())) bot.tcpLost = true;
}

// The result is ignored on purpose of measurement: sendDue() has recorded the message before this
// call, so a datagram dropped here shows up as loss.
void Swarm::sendUdp(Bot& bot, const std::string& text) {
  const std::string bytes = encode(text);
  ::send(bot.udp, bytes.data(), bytes.size(), MSG_DONTWAIT);
}

// Why the server gave no welcome, from what it said instead.
std::string Swarm::joinRefusal(const Bot& bot) const {
  for (const std::string& message : bot.tcpMessages) {
    if (message == "Overload") {
      return "the server is full: all its " + (maxPlayers_ > 0 ? std::to_string(maxPlayers_) + " " : std::string()) +
             "player slots are taken (line 6 of its config.dat sets how many); ask for fewer with --players";
    }
    if (message == "OLD") return "the server refused the version token (\"OLD\"): give its token with --token";
  }
  return "no welcome after the handshake";
}

// Every bot joins at once: each step is sent by all before the answers are
// awaited, so that a link with a long round trip costs a few round trips in
// all, not a few for each player. answerMs bounds each wait (a server in a
// map change's pause answers only when the pause is over).
bool Swarm::joinBots(std::string& error, int answerMs) {
  for (Bot& bot : bots_) {
    bot.tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(bot.tcp, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (bot.udp < 0) {
      bot.udp = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (::connect(bot.udp, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0) {
        error = std::string("cannot connect: ") + std::strerror(errno);
        return false;
      }
      // Relays arrive in bursts; the tool must not be where they are lost.
      int buffer = 4 << 20;
      if (::setsockopt(bot.udp, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
        ::setsockopt(bot.udp, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      }
    }
    // Connected all at once: each connect takes a round trip.
    const int flags = ::fcntl(bot.tcp, F_GETFL);
    ::fcntl(bot.tcp, F_SETFL, flags | O_NONBLOCK);
    if (::connect(bot.tcp, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0 && errno != EINPROGRESS) {
      error = std::string("cannot connect: ") + std::strerror(errno);
      return false;
    }
  }
  for (Bot& bot : bots_) {
    pollfd entry{bot.tcp, POLLOUT, 0};
    int failure = 0;
    socklen_t size = sizeof failure;
    if (::poll(&entry, 1, answerMs) != 1 || ::getsockopt(bot.tcp, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 ||
        failure != 0) {
      error = std::string("cannot connect: ") + std::strerror(failure != 0 ? failure : ETIMEDOUT);
      return false;
    }
    ::fcntl(bot.tcp, F_SETFL, ::fcntl(bot.tcp, F_GETFL) & ~O_NONBLOCK);
    sendTcp(bot, "*VC*" + options_.token + "$");
  }
  for (size_t i = 0; i < bots_.size(); ++i) {
    Bot& bot = bots_[i];
    if (!waitTcp(bot, "*hi*", answerMs)) {
      error = "player " + std::to_string(i + 1) + ": " + joinRefusal(bot);
      return false;
    }
    if (std::optional<std::string> max = waitTcp(bot, "*max*", answerMs)) maxPlayers_ = std::atoi(max->c_str() + 5);
    if (std::optional<std::string> mode = waitTcp(bot, "*gamemode*", answerMs)) {
      gameMode_ = std::atoi(mode->c_str() + 10);
    }
  }
  // The others joined after this player's welcome, but the server holds
  // their joins ("*connect*" and their slot) for it until it has answered
  // its "*mapok*", itself a "*connect*": the first one after the welcome is
  // the player's own slot. (Not the answers up to the map's name asked for
  // in the same write: the bare relay the bench measures against answers
  // no "*CP*".)
  for (Bot& bot : bots_) sendTcp(bot, "*mapok*$*CP*$");
  for (size_t i = 0; i < bots_.size(); ++i) {
    Bot& bot = bots_[i];
    std::optional<size_t> own = waitIndex(bot, "*connect*", answerMs);
    bot.slot = own ? std::atoi(bot.tcpMessages[*own].c_str() + 9) : 0;
    if (own) bot.tcpMessages.erase(bot.tcpMessages.begin(), bot.tcpMessages.begin() + static_cast<long>(*own) + 1);
    if (bot.slot <= 0) {
      error = "player " + std::to_string(i + 1) + ": no slot number after \"*mapok*\"";
      return false;
    }
  }
  // The binding has no answer of its own: a health request answered by
  // datagram shows that it holds. Tried again should a datagram be lost.
  std::vector<bool> bound(bots_.size(), false);
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (size_t i = 0; i < bots_.size(); ++i) {
      if (bound[i]) continue;
      sendUdp(bots_[i], "*uid*" + std::to_string(bots_[i].slot) + "$");
      sendTcp(bots_[i], "*reqhealth*$");
    }
    const int64_t deadline = nowNs() + int64_t{kBindAnswerMs} * 1000000;
    bool all = true;
    for (size_t i = 0; i < bots_.size(); ++i) {
      if (bound[i]) continue;
      const auto left = static_cast<int>(std::max<int64_t>(deadline - nowNs(), 0) / 1000000);
      bound[i] = waitUdp(bots_[i], "*say*", left);
      all = all && bound[i];
    }
    if (all) return true;
  }
  for (size_t i = 0; i < bots_.size(); ++i) {
    if (!bound[i]) error = "player " + std::to_string(i + 1) + ": the UDP peer could not be bound";
  }
  return false;
}

// After the map is learnt: the teams of Capture the flag and Team Death
// Match, then the game's state ("*connected*": the objects, the flag).
void Swarm::enterGame() {
  if (!play_ || !(options_.objects || options_.flag)) return;
  const bool teams = options_.flag && (gameMode_ == 3 || gameMode_ == 4);
  for (size_t i = 0; i < bots_.size(); ++i) {
    const int team = teams ? 1 + static_cast<int>(i % 2) : 0;
    play_->setTeam(static_cast<int>(i), team);
    sendTcp(bots_[i], (team > 0 ? "*T*" + std::to_string(team) + "$" : std::string()) + "*connected*$");
  }
}

// Joins after the measured players, so that their slots and joins are the
// same with and without it.
bool Swarm::joinStateFlooder(std::string& error) {
  if (options_.stateFloodRate < 0) return true;
  stateFlooder_ = std::make_unique<StateFlooder>(server_, options_.token, options_.stateFloodRate);
  return stateFlooder_->join(error);
}

bool Swarm::join(std::string& error) {
  bots_.resize(static_cast<size_t>(options_.players));
  // Generous: a SYN or a handshake lost on a slow link is sent again a
  // second later, or two.
  if (!joinBots(error, 10000)) return false;
  if (!joinStateFlooder(error)) return false;
  ledger_ = std::make_unique<RelayLedger>(options_.players, std::max(maxPlayers_, 100));
  for (size_t i = 0; i < bots_.size(); ++i) ledger_->setSlot(static_cast<int>(i), bots_[i].slot);
  startPlay();
  // What arrived during the joins is not part of the measurement.
  for (Bot& bot : bots_) {
    char chunk[65536];
    while (::recv(bot.udp, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
    bot.tcpMessages.clear();
  }
  enterGame();
  if (options_.rogues > 0) rogues_ = std::make_unique<Rogues>(server_, options_.token, options_.rogues);
  if (std::optional<GameFloodKind> kind = gameFloodKindNamed(options_.flood)) {
    gameFlood_ = std::make_unique<GameFlood>(server_, options_.token, *kind, options_.floodRate);
    if (!gameFlood_->join(error)) return false;
  } else if (!options_.flood.empty()) {
    flood_ = std::make_unique<InputFlood>(server_, options_.token,
                                          options_.flood == "chat" ? FloodKind::chat : FloodKind::dollars,
                                          options_.floodRate, options_.floodUdp);
    if (!flood_->join(error)) return false;
  }
  if (options_.junkRate > 0 && options_.junkSources > 0) {
    forgedJunk_ = std::make_unique<ForgedJunk>(server_, options_.junkSources);
  } else if (options_.junkRate > 0) {
    for (int i = 0; i < 4; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
      junk_.push_back(fd);
    }
  }
  return true;
}

void Swarm::receiveUdp(int index) {
  Bot& bot = bots_[static_cast<size_t>(index)];
  constexpr unsigned kBatch = 64;
  static char buffers[kBatch][2048];
  mmsghdr messages[kBatch];
  iovec vectors[kBatch];
  while (true) {
    for (unsigned i = 0; i < kBatch; ++i) {
      vectors[i] = {buffers[i], sizeof buffers[i]};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    // Many datagrams per system call: the tool must not be the bottleneck.
    const int got = ::recvmmsg(bot.udp, messages, kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    const int64_t now = nowNs();
    for (int i = 0; i < got; ++i) {
      std::string pending;
      const std::string_view bytes(buffers[i], messages[i].msg_len);
      for (const std::string& message : splitMessages(pending, bytes)) {
        ledger_->receiveUdp(index, message, now);
        if (play_ && (message.rfind("*H*", 0) == 0 || message.rfind("*say*", 0) == 0)) {
          play_->receiveUdp(index, message, now);
        }
      }
    }
    if (got < static_cast<int>(kBatch)) return;
  }
}

void Swarm::receiveTcp(int index) {
  Bot& bot = bots_[static_cast<size_t>(index)];
  char chunk[65536];
  while (true) {
    ssize_t got = ::recv(bot.tcp, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      bot.tcpLost = true;
      return;
    }
    if (got < 0) return;
    const int64_t now = nowNs();
    for (const std::string& message : splitMessages(bot.tcpPending, std::string_view(chunk, static_cast<size_t>(got)))) {
      if (play_) play_->receiveTcp(index, message, now);
      if (message == "*RECONNECT*") {
        if (mapChangeNs_ < 0) mapChangeNs_ = now;
        if (options_.rejoin && !bot.reconnectSeen) {
          bot.reconnectSeen = true;
          if (!rejoinDue_) rejoinSinceNs_ = now;
          rejoinDue_ = true;
        }
      }
      ledger_->receiveTcp(index, message, now);
    }
  }
}

void Swarm::sendDue(int64_t now) {
  // A map change takes every slot: nothing more until the players are back.
  if (now >= loadEndNs_ || rejoinDue_ || rejoinFailed_) return;
  const auto period = options_.rate > 0 ? static_cast<int64_t>(1e9 / options_.rate) : 0;
  for (size_t i = 0; i < bots_.size(); ++i) {
    Bot& bot = bots_[i];
    const int b = static_cast<int>(i);
    if (play_) sendGameTcp(bot, b, now);
    while (period > 0 && bot.nextMoveNs <= now) {
      sendMovement(bot, b, now);
      bot.nextMoveNs += period;
    }
    if (options_.chat && bot.nextChatNs <= now) {
      sendTcp(bot, outgoingText(Kind::chat, ledger_->recordSent(b, Kind::chat, now)));
      bot.nextChatNs += 1000000000;
    }
  }
  // Ten "*UPTIME*" round trips a second, the players asking in turn. A
  // player still awaiting its last answer lets its turn pass: over a slow
  // link TCP can deliver two of its requests together, and the server
  // answers one a pass.
  while (nextUptimeNs_ <= now) {
    Bot& bot = bots_[static_cast<size_t>(nextUptimeBot_)];
    if (!ledger_->awaitsUptime(nextUptimeBot_)) {
      ledger_->recordUptimeRequest(nextUptimeBot_, now);
      sendTcp(bot, "*UPTIME*$");
    }
    nextUptimeBot_ = (nextUptimeBot_ + 1) % static_cast<int>(bots_.size());
    nextUptimeNs_ += 100000000;
  }
  if (forgedJunk_) {
    junkOwed_ += options_.junkRate * static_cast<double>(now - nextJunkNs_) / 1e9;
    nextJunkNs_ = now;
    static const std::string junk = encode("*m*1,2,3$") + "junk from a stranger";
    const auto due = static_cast<int64_t>(junkOwed_);
    junkSent_ += forgedJunk_->send(junk, due);
    junkOwed_ -= static_cast<double>(due);
  }
  if (flood_) flood_->tick(now);
  if (!junk_.empty()) {
    junkOwed_ += options_.junkRate * static_cast<double>(now - nextJunkNs_) / 1e9;
    nextJunkNs_ = now;
    static const std::string junk = encode("*m*1,2,3$") + "junk from a stranger";
    while (junkOwed_ >= 1) {
      ::send(junk_[static_cast<size_t>(junkSent_ % 4)], junk.data(), junk.size(), MSG_DONTWAIT);
      ++junkSent_;
      junkOwed_ -= 1;
    }
  }
}

// One movement tick of bot b: the measured messages, and the game's beside
// them. The aim message carries a sequence number, not a direction, so it
// goes first, and the game's aim follows in "*m*" and "*s*"; the shot report
// comes last, when the server has that aim and the position.
void Swarm::sendMovement(Bot& bot, int b, int64_t now) {
  if (options_.aim) sendUdp(bot, outgoingText(Kind::aim, ledger_->recordSent(b, Kind::aim, now)));
  if (play_) {
    const std::string position = play_->walk(b, now);
    if (!position.empty()) sendUdp(bot, position);
  }
  const int angle = play_ ? play_->aim(b) : kUsualAngle;
  sendUdp(bot, outgoingText(Kind::move, ledger_->recordSent(b, Kind::move, now, angle), angle));
  if (!options_.shoot) return;
  // Near death, a player asks for its health too, in case the notice of
  // the hit that killed it was lost (play.h).
  if (play_ && play_->nearDeath(b)) sendUdp(bot, "*reqhealth*$");
  const int64_t shot = ledger_->recordSent(b, Kind::shot, now, angle);
  sendUdp(bot, outgoingText(Kind::shot, shot, angle));
  if (play_) {
    const std::string report = play_->shot(b, shot);
    if (!report.empty()) sendUdp(bot, report);
  }
}

// Spawning, over TCP as it must arrive: the request and then "*X*".
void Swarm::sendGameTcp(Bot& bot, int b, int64_t now) {
  const std::string text = play_->dueTcp(b, now);
  if (!text.empty()) sendTcp(bot, text);
  if (text.rfind("*X*", 0) == 0) bot.spawnEndByte = bot.tcpBytesSent;
  // The spawn has reached the server once TCP has had every byte up to its
  // end acknowledged (play.h: no shot before). What the socket still holds
  // is neither sent nor acknowledged; the rest of what was written is.
  if (bot.spawnEndByte >= 0 && play_->awaitsSpawnAcknowledgement(b)) {
    int held = 0;
    if (::ioctl(bot.tcp, SIOCOUTQ, &held) == 0 && bot.tcpBytesSent - held >= bot.spawnEndByte) {
      play_->acknowledgeSpawn(b);
      bot.spawnEndByte = -1;
    }
  }
}

void Swarm::startPlay() {
  if (options_.relayOnly) return;
  play_ = std::make_unique<Play>(options_.players, static_cast<uint64_t>(nowNs()));
  play_->setGame({gameMode_, options_.objects, options_.flag});
  for (size_t i = 0; i < bots_.size(); ++i) play_->setSlot(static_cast<int>(i), bots_[i].slot);
  learnMap();
  if (play_->cells().size() > 0) return;
  std::fprintf(stderr, "zindle-bots: the server named no spawn point; the players play no game, only the load\n");
  play_.reset();
}

void Swarm::learnMap() {
  // The server answers each player's spawn request once a pass, so every
  // player asks once a round, a round a pass apart, until the answers bring
  // few cells not known already or the time is up: the map's open cells
  // for an ordinary map, and no more than two seconds for the largest (five
  // over a slow link; with the full game the players learn on as they play,
  // play.h). The requests do not wait for the answers, which are read as they come:
  // over a link with a long round trip the rounds still come a pass apart.
  constexpr int64_t kLearningNs = 2000000000;
  constexpr int64_t kFirstAnswerNs = 1000000000;
  constexpr int64_t kSlowLinkNs = 100000000;
  constexpr int64_t kSlowLearningNs = 5000000000;
  constexpr int64_t kStragglersNs = 1000000000;
  constexpr int kRoundsJudged = 20;
  const int64_t start = nowNs();
  // Counted from the first answer: a round trip of half a second is no
  // time to learn in.
  int64_t deadline = start + kLearningNs;
  size_t knownBefore = 0;
  int64_t answers = 0;
  auto readAnswers = [&] {
    for (Bot& bot : bots_) {
      if (!readTcpInto(bot, 0)) continue;
      for (const std::string& message : bot.tcpMessages) answers += play_->learn(message) ? 1 : 0;
      bot.tcpMessages.clear();
    }
  };
  // Judged by the answers of every kRoundsJudged rounds, once they came.
  const auto judged = static_cast<int64_t>(kRoundsJudged) * static_cast<int64_t>(bots_.size());
  int64_t nextJudgement = judged;
  while (nowNs() < deadline) {
    for (Bot& bot : bots_) sendTcp(bot, Play::spawnRequests(1));
    // The next request in a later pass of the server's 16 ms beat.
    std::this_thread::sleep_for(std::chrono::milliseconds(17));
    const bool none = answers == 0;
    readAnswers();
    if (none && answers > 0) {
      // Over a slow link the answers are fewer (TCP holds requests back
      // and the server answers those of one pass once): more time.
      const bool slow = nowNs() - start >= kSlowLinkNs;
      deadline = nowNs() + (slow ? kSlowLearningNs : kLearningNs);
    }
    if (answers == 0 && nowNs() - start >= kFirstAnswerNs) break;
    if (answers >= nextJudgement) {
      const size_t known = play_->cells().size();
      if (static_cast<int64_t>(known - knownBefore) * 50 < judged) break;
      knownBefore = known;
      nextJudgement = answers + judged;
    }
  }
  // The answers still on their way.
  const int64_t stragglersEnd = nowNs() + kStragglersNs;
  for (int64_t before = -1; nowNs() < stragglersEnd && answers != before;) {
    before = answers;
    std::this_thread::sleep_for(std::chrono::milliseconds(answers > 0 ? 50 : 300));
    readAnswers();
  }
  for (Bot& bot : bots_) bot.tcpMessages.clear();
}

bool Swarm::rejoin(int epoll) {
  // The server stands still for 8 seconds after "*RECONNECT*" and answers
  // the new connections when it is over.
  constexpr int kPauseAnswerMs = 30000;
  for (Bot& bot : bots_) {
    ::epoll_ctl(epoll, EPOLL_CTL_DEL, bot.tcp, nullptr);
    ::close(bot.tcp);
    bot.tcp = -1;
    bot.tcpPending.clear();
    bot.tcpMessages.clear();
    bot.tcpLost = false;
    bot.reconnectSeen = false;
    bot.tcpBytesSent = 0;
    bot.spawnEndByte = -1;
  }
  std::string error;
  if (!joinBots(error, kPauseAnswerMs)) {
    std::fprintf(stderr, "zindle-bots: after the map change: %s\n", error.c_str());
    for (Bot& bot : bots_) bot.tcpLost = true;
    rejoinDue_ = false;
    return false;
  }
  ledger_->newSlots();
  for (size_t i = 0; i < bots_.size(); ++i) ledger_->setSlot(static_cast<int>(i), bots_[i].slot);
  if (play_) {
    play_->newMap();
    for (size_t i = 0; i < bots_.size(); ++i) play_->setSlot(static_cast<int>(i), bots_[i].slot);
    learnMap();
  }
  for (Bot& bot : bots_) bot.tcpMessages.clear();
  enterGame();
  const int64_t now = nowNs();
  const auto period = options_.rate > 0 ? static_cast<int64_t>(1e9 / options_.rate) : 0;
  for (size_t i = 0; i < bots_.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i * 2 + 1;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, bots_[i].tcp, &event);
    // On from now, not a burst of everything owed since the change.
    bots_[i].nextMoveNs = now + period * static_cast<int64_t>(i) / static_cast<int64_t>(bots_.size());
    bots_[i].nextChatNs = now + 1000000000 * static_cast<int64_t>(i) / static_cast<int64_t>(bots_.size());
  }
  nextUptimeNs_ = now;
  rejoinDue_ = false;
  ++rejoins_;
  return true;
}

void Swarm::progress(int64_t now, bool last) {
  // The last call skips the one-second limit, because it has to print the final figures and end
  // the line that the carriage return keeps rewriting.
  if (options_.quiet || (!last && now - lastProgressNs_ < 1000000000)) return;
  lastProgressNs_ = now;
  const int64_t expected = ledger_->relaysExpected();
  const int64_t received = ledger_->relaysReceived();
  std::fprintf(stderr, "\r%5.1f s  sent %" PRId64 "  relays %" PRId64 "/%" PRId64 "  malformed %" PRId64
               "  p99 %.2f ms   %s",
               static_cast<double>(now - startNs_) / 1e9, ledger_->sentTotal(), received, expected,
               ledger_->malformed(), static_cast<double>(percentile(ledger_->latenciesNs(), 0.99)) / 1e6,
               last ? "\n" : "");
  std::fflush(stderr);
}

int Swarm::run() {
  timeMapRequests();
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  for (size_t i = 0; i < bots_.size(); ++i) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i * 2;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, bots_[i].udp, &event);
    event.data.u64 = i * 2 + 1;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, bots_[i].tcp, &event);
  }
  startNs_ = nowNs();
  loadEndNs_ = startNs_ + static_cast<int64_t>(options_.seconds * 1e9);
  // What is in flight arrives; TCP messages still awaited then (a slow link
  // that sends a segment again) get a few seconds more.
  const int64_t drainEndNs = loadEndNs_ + 1000000000;
  const int64_t lateDrainEndNs = loadEndNs_ + 5000000000;
  nextUptimeNs_ = startNs_;
  nextJunkNs_ = startNs_;
  lastProgressNs_ = startNs_;
  const auto period = options_.rate > 0 ? static_cast<int64_t>(1e9 / options_.rate) : 0;
  for (size_t i = 0; i < bots_.size(); ++i) {
    // Spread over the period, so that the bots do not send in lockstep.
    bots_[i].nextMoveNs = startNs_ + period * static_cast<int64_t>(i) / static_cast<int64_t>(bots_.size());
    bots_[i].nextChatNs = startNs_ + 1000000000 * static_cast<int64_t>(i) / static_cast<int64_t>(bots_.size());
  }
  const int64_t serverStart = options_.serverPid > 0 ? processCpuNs(std::to_string(options_.serverPid)) : -1;
  const double ownStart = ownCpuSeconds();
  bool loadMeasured = false;
  epoll_event events[256];
  while (true) {
    const int64_t now = nowNs();
    if (now >= lateDrainEndNs || (now >= drainEndNs && ledger_->tcpReceived() >= ledger_->tcpExpected())) break;
    if (!loadMeasured && now >= loadEndNs_) {
      loadMeasured = true;
      const double seconds = static_cast<double>(now - startNs_) / 1e9;
      ownCpuShare_ = (ownCpuSeconds() - ownStart) / seconds;
      if (serverStart >= 0) {
        const int64_t cpuNs = processCpuNs(std::to_string(options_.serverPid));
        if (cpuNs >= 0) serverCpuShare_ = static_cast<double>(cpuNs - serverStart) / 1e9 / seconds;
        serverRssKb_ = statusKb(options_.serverPid, "VmRSS:");
        serverPeakKb_ = statusKb(options_.serverPid, "VmHWM:");
        serverAnonKb_ = statusKb(options_.serverPid, "RssAnon:");
      }
    }
    sendDue(now);
    if (rogues_) {
      // The rogues stop with the load, so that what the players still
      // receive in the last second is theirs alone.
      if (now < loadEndNs_) {
        rogues_->tick(now);
      } else {
        rogues_->closeAll();
      }
    }
    if (stateFlooder_) {
      // Like the rogues, it stops with the load.
      if (now < loadEndNs_) {
        stateFlooder_->tick(now);
      } else {
        stateFlooder_->drain();
      }
    }
    if (gameFlood_) {
      // Like the rogues, it stops with the load.
      if (now < loadEndNs_) {
        gameFlood_->tick(now);
      } else {
        gameFlood_->drain();
      }
    }
    progress(now, false);
    const int count = ::epoll_wait(epoll, events, 256, 1);
    for (int i = 0; i < count; ++i) {
      const auto index = static_cast<int>(events[i].data.u64 / 2);
      if (events[i].data.u64 % 2 == 0) {
        receiveUdp(index);
      } else if (!bots_[static_cast<size_t>(index)].tcpLost) {
        receiveTcp(index);
        if (bots_[static_cast<size_t>(index)].tcpLost) ::epoll_ctl(epoll, EPOLL_CTL_DEL, bots_[static_cast<size_t>(index)].tcp, nullptr);
      }
    }
    // Every player was told, or the others' word is late: a player whose
    // connection was closed first never hears it.
    if (rejoinDue_ && !rejoinFailed_) {
      const bool everyone =
          std::all_of(bots_.begin(), bots_.end(), [](const Bot& bot) { return bot.reconnectSeen || bot.tcpLost; });
      if (everyone || nowNs() - rejoinSinceNs_ >= 2000000000) rejoinFailed_ = !rejoin(epoll);
    }
  }
  ::close(epoll);
  progress(nowNs(), true);
  for (const Bot& bot : bots_) tcpLost_ += bot.tcpLost ? 1 : 0;
  summary();
  if (stateFlooder_) stateFlooder_->report(options_.machine);
  if (gameFlood_) gameFlood_->report(options_.machine);
  const int64_t tcpMissing = ledger_->tcpExpected() - ledger_->tcpReceived();
  const bool mapAnswersMissing = options_.mapRequests > 0 && mapAnswers_ != 1;
  return ledger_->malformed() > 0 || tcpMissing > 0 || tcpLost_ > 0 || mapAnswersMissing ? 1 : 0;
}

void Swarm::summary() {
  const RelayLedger& l = *ledger_;
  const int64_t expected = l.relaysExpected();
  const int64_t received = l.relaysReceived();
  const double loss = expected > 0 ? 100.0 * static_cast<double>(expected - received) / static_cast<double>(expected) : 0;
  auto ms = [](int64_t ns) { return static_cast<double>(ns) / 1e6; };
  const std::vector<int64_t>& latencies = l.latenciesNs();
  const std::vector<int64_t>& rtt = l.uptimeRttNs();
  const RogueCounts rogueCounts = rogues_ ? rogues_->counts() : RogueCounts{};
  const double maxLatency = latencies.empty() ? 0 : ms(*std::max_element(latencies.begin(), latencies.end()));
  const double maxRtt = rtt.empty() ? 0 : ms(*std::max_element(rtt.begin(), rtt.end()));
  if (options_.machine) {
    std::printf("players=%d\nseconds=%.1f\nsent=%" PRId64 "\nrelays_expected=%" PRId64 "\nrelays_received=%" PRId64
                "\nloss_percent=%.3f\nmalformed=%" PRId64 "\nforeign=%" PRId64 "\ntcp_expected=%" PRId64
                "\ntcp_received=%" PRId64 "\ntcp_connections_lost=%" PRId64 "\njunk_sent=%" PRId64
                "\nlatency_median_ms=%.3f\nlatency_p99_ms=%.3f\nlatency_max_ms=%.3f\nuptime_rtt_median_ms=%.3f"
                "\nuptime_rtt_p99_ms=%.3f\nuptime_rtt_max_ms=%.3f\nserver_cpu_percent=%.2f\nserver_rss_kib=%ld"
                "\nserver_peak_rss_kib=%ld\nserver_anon_rss_kib=%ld\nbots_cpu_percent=%.2f\nmap_requests=%d\nmap_answers=%d"
                "\nmap_requests_ms=%.3f\nrogues=%d\nrogue_connects=%" PRId64 "\nrogue_closed_by_server=%" PRId64
                "\nrogue_bytes_sent=%" PRId64 "\nrogue_datagrams_sent=%" PRId64 "\nflood_bytes_sent=%" PRId64 "\n",
                options_.players, options_.seconds, l.sentTotal(), expected, received, loss, l.malformed(),
                l.foreign(), l.tcpExpected(), l.tcpReceived(), tcpLost_, junkSent_, ms(percentile(latencies, 0.5)),
                ms(percentile(latencies, 0.99)), maxLatency, ms(percentile(rtt, 0.5)), ms(percentile(rtt, 0.99)),
                maxRtt, serverCpuShare_ * 100, serverRssKb_, serverPeakKb_, serverAnonKb_, ownCpuShare_ * 100, options_.mapRequests,
                mapAnswers_, mapRequestsMs_, options_.rogues, rogueCounts.connects, rogueCounts.closedByServer,
                rogueCounts.bytesSent, rogueCounts.datagramsSent,
                flood_ ? flood_->bytesSent() : (gameFlood_ ? gameFlood_->bytesSent() : int64_t{0}));
  } else {
    std::printf("players               %d for %.1f s\n", options_.players, options_.seconds);
    std::printf("messages sent         %" PRId64 " (junk datagrams %" PRId64 ")\n", l.sentTotal(), junkSent_);
    std::printf("relays                %" PRId64 " expected, %" PRId64 " received, loss %.3f%%\n", expected, received,
                loss);
    std::printf("tcp messages          %" PRId64 " expected, %" PRId64 " received, connections lost %" PRId64 "\n",
                l.tcpExpected(), l.tcpReceived(), tcpLost_);
    std::printf("malformed             %" PRId64 " (from other players: %" PRId64 " ignored)\n", l.malformed(),
                l.foreign());
    std::printf("relay latency         median %.3f ms, p99 %.3f ms, max %.3f ms\n", ms(percentile(latencies, 0.5)),
                ms(percentile(latencies, 0.99)), maxLatency);
    std::printf("UPTIME round trip     median %.3f ms, p99 %.3f ms, max %.3f ms (%" PRId64 " of %" PRId64 ")\n",
                ms(percentile(rtt, 0.5)), ms(percentile(rtt, 0.99)), maxRtt, l.uptimeAnswers(), l.uptimeRequests());
    if (options_.serverPid > 0) {
      std::printf("server                CPU %.2f%% of one core, memory %.1f MiB (peak %.1f MiB, its own %.1f MiB)\n",
                  serverCpuShare_ * 100, static_cast<double>(serverRssKb_) / 1024,
                  static_cast<double>(serverPeakKb_) / 1024, static_cast<double>(serverAnonKb_) / 1024);
    }
    std::printf("zindle-bots           CPU %.2f%% of one core\n", ownCpuShare_ * 100);
    if (options_.rogues > 0) {
      std::printf("rogues                %d: %" PRId64 " connections (%" PRId64 " closed by the server), %" PRId64
                  " bytes over TCP, %" PRId64 " datagrams\n",
                  options_.rogues, rogueCounts.connects, rogueCounts.closedByServer, rogueCounts.bytesSent,
                  rogueCounts.datagramsSent);
    }
    if (flood_) {
      std::printf("flood                 %" PRId64 " bytes of %s over %s\n", flood_->bytesSent(), options_.flood.c_str(),
                  options_.floodUdp ? "UDP" : "TCP");
    }
    if (options_.mapRequests > 0) {
      std::printf("map requests          %d answered of %d, the last after %.3f ms\n", mapAnswers_,
                  options_.mapRequests, mapRequestsMs_);
    }
  }
  summarizeGame();
  for (const std::string& problem : l.problems()) std::fprintf(stderr, "malformed: %s\n", problem.c_str());
}

void Swarm::summarizeGame() {
  const double mapChangeSeconds = mapChangeNs_ < 0 ? -1 : static_cast<double>(mapChangeNs_ - startNs_) / 1e9;
  const bool more = options_.objects || options_.flag || options_.rejoin;
  if (options_.machine) {
    if (play_) {
      std::printf("spawns=%" PRId64 "\ndeaths=%" PRId64 "\ncells_known=%zu\n", play_->spawns(), play_->deaths(),
                  play_->cells().size());
      if (more) {
        std::printf("pickups=%" PRId64 "\nheals=%" PRId64 "\nflag_takes=%" PRId64 "\ncaptures=%" PRId64 "\n",
                    play_->pickups(), play_->heals(), play_->flagTakes(), play_->captures());
      }
    }
    if (more) std::printf("rejoins=%" PRId64 "\n", rejoins_);
    if (mapChangeNs_ >= 0) std::printf("map_change_seconds=%.1f\n", mapChangeSeconds);
    return;
  }
  if (play_) {
    std::printf("game                  %" PRId64 " spawns, %" PRId64 " deaths, %zu free cells known\n",
                play_->spawns(), play_->deaths(), play_->cells().size());
    if (more) {
      std::printf("                      %" PRId64 " pick-ups, %" PRId64 " heals, %" PRId64 " flags taken, %" PRId64
                  " captures\n",
                  play_->pickups(), play_->heals(), play_->flagTakes(), play_->captures());
    }
  }
  if (options_.rejoin && rejoins_ > 0) {
    std::printf("map change            after %.1f s: the players joined again (%" PRId64 " times)\n",
                mapChangeSeconds, rejoins_);
    return;
  }
  if (mapChangeNs_ >= 0) {
    std::printf("map change            after %.1f s: the players lost their slots (what they sent after it is lost)\n",
                mapChangeSeconds);
  }
}

}  // namespace
}  // namespace zindle::bots

int main(int argc, char** argv) {
  using namespace zindle::bots;
  Options options;
  std::string error;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (!parseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "zindle-bots: %s\n%s", error.c_str(), kUsage);
    return 64;
  }
  if (options.token.empty()) options.token = zindle::kDefaultVersionToken;
  if (options.serverPid > 0 && ::access(("/proc/" + std::to_string(options.serverPid)).c_str(), F_OK) != 0) {
    std::fprintf(stderr, "zindle-bots: --server-pid=%ld: no such process on this machine\n", options.serverPid);
    return 64;
  }
  in_addr address{};
  // Load goes to this machine only: a flood is never aimed at someone else.
  // 198.18.0.0/15 is reserved for benchmarks between test hosts; here it is
  // the range of the network namespaces a test makes on this machine (a
  // server behind a delayed, lossy link), routed nowhere else.
  const bool parsed = ::inet_pton(AF_INET, options.host.c_str(), &address) == 1;
  const uint32_t value = ntohl(address.s_addr);
  if (!parsed || ((value >> 24) != 127 && (value >> 17) != (0xC6120000u >> 17))) {
    std::fprintf(stderr, "zindle-bots: --host needs an IPv4 address in 127.0.0.0/8 or 198.18.0.0/15\n");
    return 64;
  }
  Swarm swarm(options);
  if (!swarm.join(error)) {
    std::fprintf(stderr, "zindle-bots: %s\n", error.c_str());
    return 2;
  }
  return swarm.run();
}
