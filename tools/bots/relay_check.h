// The bookkeeping of zindle-bots: what each bot sent and when, and the check
// of every relayed message a bot receives. Kept apart from the sockets so
// that it can be tested on its own.
//
// Each relayed kind carries a per-bot sequence number in a field the server
// passes on unchanged, so a receiver can tell which message it got, from
// whom, and how long it took:
//   "*m*" seq "," angle "," 1000   relayed as "*m*" slot "," seq "," angle "," 1000  (UDP)
//   "*A*" seq                       relayed as "*A*" slot "," seq                    (UDP)
//   "*s*" seq "," angle             relayed as "*s*" slot "," seq "," angle          (UDP)
//   "*C*" "bot " seq                relayed as "*CM*" slot "," name " - bot " seq     (TCP, to all)
// and "*UPTIME*" is answered over TCP with "*smsg*You, " name ", have been...".
// The angle of "*m*" and "*s*" is the bot's aim when it plays (play.h) and
// otherwise seq%360 and 45; the ledger keeps the one sent with each message.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace zindle::bots {

enum class Kind : int { move = 0, aim = 1, shot = 2, chat = 3 };
constexpr int kKinds = 4;

// Splits received bytes into messages: U+0018 becomes "*", each "$" ends one.
// Bytes after the last "$" stay in pending for the next read.
std::vector<std::string> splitMessages(std::string& pending, std::string_view bytes);

// The angle of a message sent without an aim: seq%360 for "*m*", 45 for "*s*".
constexpr int kUsualAngle = -1;

// The text a bot sends for message seq of a kind (client encoding not applied),
// carrying the angle in "*m*" and "*s*".
std::string outgoingText(Kind kind, int64_t seq, int angle = kUsualAngle);

class RelayLedger {
 public:
  RelayLedger(int bots, int maxPlayers);

  // The slot the server gave bot b (1..maxPlayers).
  void setSlot(int bot, int slot);
  // After a map change every bot joins again and gets a slot anew: the old
  // slots are forgotten, and so are the TCP answers and chat relays still
  // awaited, which the change took (the relays lost are counted as lost).
  void newSlots();
  int slotOf(int bot) const { return slots_[static_cast<size_t>(bot)]; }
  int bots() const { return static_cast<int>(slots_.size()); }

  // Records that bot b sends its next message of the kind now, with the
  // angle it carries; its sequence number, from 1.
  int64_t recordSent(int bot, Kind kind, int64_t nowNs, int angle = kUsualAngle);
  void recordUptimeRequest(int bot, int64_t nowNs);
  // Whether bot b's last "*UPTIME*" is still unanswered.
  bool awaitsUptime(int bot) const { return !uptimeOutstanding_[static_cast<size_t>(bot)].empty(); }

  // One message received by bot b over UDP or TCP, already split.
  void receiveUdp(int bot, const std::string& message, int64_t nowNs);
  void receiveTcp(int bot, const std::string& message, int64_t nowNs);

  int64_t sent(Kind kind) const;
  int64_t sentTotal() const;
  // Every relay the bots should have received for what they sent.
  int64_t relaysExpected() const;
  int64_t relaysReceived() const { return relaysReceived_; }
  int64_t tcpExpected() const;
  int64_t tcpReceived() const { return tcpReceived_; }
  int64_t malformed() const { return malformed_; }
  int64_t foreign() const { return foreign_; }
  int64_t uptimeRequests() const { return uptimeRequests_; }
  int64_t uptimeAnswers() const { return static_cast<int64_t>(uptimeRttNs_.size()); }
  // Relay latencies and UPTIME round trips, in nanoseconds.
  const std::vector<int64_t>& latenciesNs() const { return latenciesNs_; }
  const std::vector<int64_t>& uptimeRttNs() const { return uptimeRttNs_; }
  // The reasons for the first few malformed messages, for the report.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  int botOfSlot(int slot) const;
  void malformed(const std::string& why, const std::string& message);
  // A relay of kind from slot carrying seq (and, for "*m*" and "*s*", the
  // angle), received by bot b.
  void relay(int bot, Kind kind, int slot, int64_t seq, const std::string& message, int64_t nowNs,
             int64_t angle = kUsualAngle);

  int maxPlayers_;
  std::vector<int> slots_;
  std::vector<int> botOfSlot_;
  // sentAt_[kind][bot][seq - 1], and the angle that message carried.
  std::vector<std::vector<std::vector<int64_t>>> sentAt_;
  std::vector<std::vector<std::vector<int16_t>>> sentAngle_;
  // lastSeen_[kind][receiver * bots + sender]
  std::vector<std::vector<int64_t>> lastSeen_;
  std::vector<std::deque<int64_t>> uptimeOutstanding_;
  int64_t relaysReceived_ = 0;
  int64_t tcpReceived_ = 0;
  int64_t malformed_ = 0;
  int64_t foreign_ = 0;
  int64_t uptimeRequests_ = 0;
  int64_t tcpForgiven_ = 0;
  std::vector<int64_t> latenciesNs_;
  std::vector<int64_t> uptimeRttNs_;
  std::vector<std::string> problems_;
};

// The value at a fraction (0..1) of the sorted values; 0 when there are none.
int64_t percentile(std::vector<int64_t> values, double fraction);

}  // namespace zindle::bots
