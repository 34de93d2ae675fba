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
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "forged_junk.h"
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

int64_t nowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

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
};

class Swarm {
 public:
  explicit Swarm(const Options& options) : options_(options) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<uint16_t>(options.port));
    ::inet_pton(AF_INET, options.host.c_str(), &server_.sin_addr);
  }
  ~Swarm() {
    for (Bot& bot : bots_) {
      if (bot.tcp >= 0) ::close(bot.tcp);
      if (bot.udp >= 0) ::close(bot.udp);
    }
    for (int fd : junk_) ::close(fd);
  }

  bool join(std::string& error);
  // Sends the map requests of --map-requests and waits for every answer;
  // false when some did not come.
  bool timeMapRequests();
  int run();

 private:
  bool connectOne(Bot& bot, std::string& error);
  bool takeWelcome(Bot& bot, std::string& error);
  bool askPastJoins(Bot& bot, std::string& error);
  bool passJoins(Bot& bot, std::string& error);
  bool takeSlot(Bot& bot, std::string& error);
  bool bindPeers(std::string& error);
  std::string joinRefusal(const Bot& bot) const;
  // Learns the map for the game, before the load; without an answer from
  // the server the players play no game.
  void startPlay();
  bool joinStateFlooder(std::string& error);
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
  std::unique_ptr<RelayLedger> ledger_;
  std::unique_ptr<Rogues> rogues_;
  std::unique_ptr<ForgedJunk> forgedJunk_;
  std::unique_ptr<InputFlood> flood_;
  std::unique_ptr<StateFlooder> stateFlooder_;
  std::unique_ptr<Play> play_;
  int64_t mapChangeNs_ = -1;  // when "*RECONNECT*" came
  int64_t startNs_ = 0;
  int64_t loadEndNs_ = 0;
  int64_t nextUptimeNs_ = 0;
  int nextUptimeBot_ = 0;
  int64_t nextJunkNs_ = 0;
  double junkOwed_ = 0;
  int64_t junkSent_ = 0;
  int64_t lastProgressNs_ = 0;
  int64_t tcpLost_ = 0;
  // CPU and memory over the load phase.
  double serverCpuShare_ = -1;
  double ownCpuShare_ = 0;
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
    const int64_t left = deadline - nowNs();
    if (left <= 0) return std::nullopt;
    pollfd entry{bot.tcp, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left / 1000000) + 1) <= 0) continue;
    char chunk[8192];
    ssize_t got = ::recv(bot.tcp, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got == 0) return std::nullopt;
    if (got > 0) {
      for (std::string& message : splitMessages(bot.tcpPending, std::string_view(chunk, static_cast<size_t>(got)))) {
        bot.tcpMessages.push_back(std::move(message));
      }
    }
  }
}

bool Swarm::waitUdp(Bot& bot, const std::string& prefix, int timeoutMs) {
  const int64_t deadline = nowNs() + int64_t{timeoutMs} * 1000000;
  while (true) {
    const int64_t left = deadline - nowNs();
    if (left <= 0) return false;
    pollfd entry{bot.udp, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left / 1000000) + 1) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::recv(bot.udp, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got <= 0) continue;
    std::string pending;
    for (const std::string& message : splitMessages(pending, std::string_view(chunk, static_cast<size_t>(got)))) {
      if (message.rfind(prefix, 0) == 0) return true;
    }
  }
}

void Swarm::sendTcp(Bot& bot, const std::string& text) {
  const std::string bytes = encode(text);
  if (::send(bot.tcp, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    bot.tcpLost = true;
  }
}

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

// The players join side by side, each step of the handshake taken by all of
// them before the next, the way many clients join at once. One after the
// other, each player would wait a round trip a step, and a server that sends
// its answers once a beat makes every round trip a beat.
bool Swarm::connectOne(Bot& bot, std::string& error) {
  bot.tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  bot.udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  ::setsockopt(bot.tcp, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(bot.tcp, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0 ||
      ::connect(bot.udp, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0) {
    error = std::string("cannot connect: ") + std::strerror(errno);
    return false;
  }
  // Relays arrive in bursts; the tool must not be where they are lost.
  int buffer = 4 << 20;
  if (::setsockopt(bot.udp, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
    ::setsockopt(bot.udp, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  sendTcp(bot, "*VC*" + options_.token + "$");
  return true;
}

bool Swarm::takeWelcome(Bot& bot, std::string& error) {
  if (!waitTcp(bot, "*hi*", 3000)) {
    error = joinRefusal(bot);
    return false;
  }
  if (std::optional<std::string> max = waitTcp(bot, "*max*", 3000)) maxPlayers_ = std::atoi(max->c_str() + 5);
  return true;
}

// Each join tells the players already in "*connect*" and the new slot, the
// words that answer "*mapok*" too. Once every player has its welcome, every
// such word has been written; the answer to a request sent now comes after
// them all, and with it they are read away.
bool Swarm::askPastJoins(Bot& bot, std::string& /*error*/) {
  sendTcp(bot, "*UPTIME*$");
  return true;
}

bool Swarm::passJoins(Bot& bot, std::string& error) {
  if (!waitTcp(bot, "*smsg*You, ", 3000)) {
    error = "no answer to \"*UPTIME*\" after the welcome";
    return false;
  }
  sendTcp(bot, "*mapok*$");
  return true;
}

bool Swarm::takeSlot(Bot& bot, std::string& error) {
  std::optional<std::string> connect = waitTcp(bot, "*connect*", 3000);
  if (!connect) {
    error = "no slot number after \"*mapok*\"";
    return false;
  }
  bot.slot = std::atoi(connect->c_str() + 9);
  return true;
}

// The binding has no answer of its own: a health request answered by
// datagram shows that it holds. Tried again should a datagram be lost.
bool Swarm::bindPeers(std::string& error) {
  std::vector<bool> bound(bots_.size(), false);
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (size_t i = 0; i < bots_.size(); ++i) {
      if (bound[i]) continue;
      sendUdp(bots_[i], "*uid*" + std::to_string(bots_[i].slot) + "$");
      sendTcp(bots_[i], "*reqhealth*$");
    }
    // Half a second for all of them, not for each.
    const int64_t deadline = nowNs() + 500 * int64_t{1000000};
    bool all = true;
    for (size_t i = 0; i < bots_.size(); ++i) {
      const int left = static_cast<int>(std::max<int64_t>(0, deadline - nowNs()) / 1000000);
      if (!bound[i]) bound[i] = waitUdp(bots_[i], "*say*", std::max(left, 1));
      all = all && bound[i];
    }
    if (all) return true;
  }
  for (size_t i = 0; i < bots_.size(); ++i) {
    if (!bound[i]) {
      error = "player " + std::to_string(i + 1) + ": the UDP peer could not be bound";
      return false;
    }
  }
  return true;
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
  using Step = bool (Swarm::*)(Bot&, std::string&);
  for (Step step : {&Swarm::connectOne, &Swarm::takeWelcome, &Swarm::askPastJoins, &Swarm::passJoins,
                    &Swarm::takeSlot}) {
    for (size_t i = 0; i < bots_.size(); ++i) {
      if (!(this->*step)(bots_[i], error)) {
        error = "player " + std::to_string(i + 1) + ": " + error;
        return false;
      }
    }
  }
  if (!bindPeers(error)) return false;
  // The load's own "*UPTIME*" requests are answered once a pass, like the
  // one above: they begin in a later pass of the server's 16 ms beat.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  if (options_.rogues > 0) rogues_ = std::make_unique<Rogues>(server_, options_.token, options_.rogues);
  if (!options_.flood.empty()) {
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
      for (const std::string& message : splitMessages(pending, bytes)) ledger_->receiveUdp(index, message, now);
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
      if (message == "*RECONNECT*" && mapChangeNs_ < 0) mapChangeNs_ = now;
      ledger_->receiveTcp(index, message, now);
    }
  }
}

void Swarm::sendDue(int64_t now) {
  if (now >= loadEndNs_) return;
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
  // Ten "*UPTIME*" round trips a second, the players asking in turn.
  while (nextUptimeNs_ <= now) {
    Bot& bot = bots_[static_cast<size_t>(nextUptimeBot_)];
    ledger_->recordUptimeRequest(nextUptimeBot_, now);
    sendTcp(bot, "*UPTIME*$");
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
}

void Swarm::startPlay() {
  if (options_.relayOnly) return;
  // The server answers each player's spawn request once a pass, so every
  // player asks once a round, a round a pass apart, until the answers bring
  // few cells not known already or the time is up: the map's open cells
  // for an ordinary map, and no more than two seconds for the largest. The
  // answers are read as they come, not waited for: a server that sends once
  // a beat answers a beat or two later, and the rounds keep their pace.
  constexpr int64_t kLearningNs = 2000000000;
  constexpr int64_t kRoundNs = 17000000;  // the next request in a later pass
  constexpr int64_t kAnswerNs = 1000000000;
  constexpr int kRoundsJudged = 20;
  play_ = std::make_unique<Play>(options_.players, static_cast<uint64_t>(nowNs()));
  for (size_t i = 0; i < bots_.size(); ++i) play_->setSlot(static_cast<int>(i), bots_[i].slot);
  const int64_t start = nowNs();
  const int64_t deadline = start + kLearningNs;
  std::vector<pollfd> entries(bots_.size());
  int64_t answers = 0;
  auto readAnswers = [&](int64_t until) {
    while (true) {
      const int64_t left = until - nowNs();
      if (left <= 0) return;
      for (size_t i = 0; i < bots_.size(); ++i) entries[i] = {bots_[i].tcp, POLLIN, 0};
      if (::poll(entries.data(), entries.size(), static_cast<int>(left / 1000000) + 1) <= 0) continue;
      for (size_t i = 0; i < bots_.size(); ++i) {
        if ((entries[i].revents & POLLIN) == 0) continue;
        char chunk[8192];
        const ssize_t got = ::recv(bots_[i].tcp, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got <= 0) continue;
        for (const std::string& message :
             splitMessages(bots_[i].tcpPending, std::string_view(chunk, static_cast<size_t>(got)))) {
          if (play_->learn(message)) ++answers;
        }
      }
    }
  };
  size_t knownBefore = 0;
  int rounds = 0;
  while (nowNs() < deadline) {
    for (Bot& bot : bots_) sendTcp(bot, Play::spawnRequests(1));
    readAnswers(nowNs() + kRoundNs);
    if (answers == 0 && nowNs() - start > kAnswerNs) break;  // nobody answers
    if (++rounds % kRoundsJudged == 0) {
      const size_t known = play_->cells().size();
      if ((known - knownBefore) * 50 < static_cast<size_t>(kRoundsJudged) * bots_.size()) break;
      knownBefore = known;
    }
  }
  // The last rounds' answers, still on their way.
  readAnswers(nowNs() + 4 * kRoundNs);
  for (Bot& bot : bots_) bot.tcpMessages.clear();
  if (play_->cells().size() > 0) return;
  std::fprintf(stderr, "zindle-bots: the server named no spawn point; the players play no game, only the load\n");
  play_.reset();
}

void Swarm::progress(int64_t now, bool last) {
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
  const int64_t drainEndNs = loadEndNs_ + 1000000000;  // what is in flight arrives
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
    if (now >= drainEndNs) break;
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
  }
  ::close(epoll);
  progress(nowNs(), true);
  for (const Bot& bot : bots_) tcpLost_ += bot.tcpLost ? 1 : 0;
  summary();
  if (stateFlooder_) stateFlooder_->report(options_.machine);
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
                rogueCounts.bytesSent, rogueCounts.datagramsSent, flood_ ? flood_->bytesSent() : int64_t{0});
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
  if (options_.machine) {
    if (play_) {
      std::printf("spawns=%" PRId64 "\ndeaths=%" PRId64 "\ncells_known=%zu\n", play_->spawns(), play_->deaths(),
                  play_->cells().size());
    }
    if (mapChangeNs_ >= 0) std::printf("map_change_seconds=%.1f\n", mapChangeSeconds);
    return;
  }
  if (play_) {
    std::printf("game                  %" PRId64 " spawns, %" PRId64 " deaths, %zu free cells known\n",
                play_->spawns(), play_->deaths(), play_->cells().size());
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
  if (::inet_pton(AF_INET, options.host.c_str(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "zindle-bots: --host needs an IPv4 address in 127.0.0.0/8\n");
    return 64;
  }
  Swarm swarm(options);
  if (!swarm.join(error)) {
    std::fprintf(stderr, "zindle-bots: %s\n", error.c_str());
    return 2;
  }
  return swarm.run();
}
