/*
 * Keeps a ledger of what each bot sent and checks every relay the bots receive against it.
 * Recording a message gives its sequence number, which travels in the text, so that an incoming
 * relay leads back to its sender, send time and angle. What matches adds to the received counts
 * and the latencies, what does not is counted as malformed, and messages of players that are not
 * bots are counted apart. The slots must be set before relays arrive, since a sender is found by
 * its slot.
 */
#include "relay_check.h"

#include <algorithm>
#include <charconv>

namespace zindle::bots {

namespace {

// Only the first five malformed messages are kept as text; the count goes on beyond them.
constexpr size_t kProblemsKept = 5;

// The comma-separated fields after a tag, each a plain decimal integer; false
// for a field that is not.
bool numericFields(std::string_view text, std::vector<int64_t>& fields) {
  // After a false return the fields before the bad one are still in here, so callers look at them
  // only on true.
  fields.clear();
  while (true) {
    const size_t comma = text.find(',');
    std::string_view field = text.substr(0, comma);
    int64_t value = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    // from_chars stops at the first character that is no digit, so "12x" parses as 12 and only the
    // end check refuses it. A number too large for 64 bits comes back as an error.
    if (field.empty() || error != std::errc() || end != field.data() + field.size()) return false;
    fields.push_back(value);
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

int64_t usualAngle(Kind kind, int64_t seq) { return kind == Kind::move ? seq % 360 : 45; }

}  // namespace

// The unfinished tail stays in pending for the next call: "*A*3$*m" returns "*A*3" and leaves
// "*m".
std::vector<std::string> splitMessages(std::string& pending, std::string_view bytes) {
  std::vector<std::string> messages;
  for (char c : bytes) {
    if (c == '$') {
      messages.push_back(std::move(pending));
      pending.clear();
    } else {
      // The byte 0x18 is turned into an asterisk here, so that the tag comparisons need to know
      // one form only.
      pending.push_back(c == '\x18' ? '*' : c);
    }
  }
  return messages;
}

// The sequence number and angle must be those given to recordSent, or the relay will not match.
// Move 725 at the usual angle reads "*m*725,5,1000$", as 725 % 360 is 5.
std::string outgoingText(Kind kind, int64_t seq, int angle) {
  const std::string n = std::to_string(seq);
  const std::string carried = std::to_string(angle == kUsualAngle ? usualAngle(kind, seq) : angle);
  switch (kind) {
    case Kind::move:
      return "*m*" + n + "," + carried + ",1000$";
    case Kind::aim:
      return "*A*" + n + "$";
    case Kind::shot:
      return "*s*" + n + "," + carried + "$";
    case Kind::chat:
      return "*C*bot " + n + "$";
  }
  return std::string();
}

// Slots count from 1, so botOfSlot_ has one entry more and entry 0 stays -1. lastSeen_ holds a
// square table for each kind, one row per receiver and one column per sender; 0 means nothing
// seen, as sequence numbers start at 1.
RelayLedger::RelayLedger(int bots, int maxPlayers)
    : maxPlayers_(maxPlayers),
      slots_(static_cast<size_t>(bots), 0),
      botOfSlot_(static_cast<size_t>(std::max(maxPlayers, 0)) + 1, -1),
      sentAt_(kKinds, std::vector<std::vector<int64_t>>(static_cast<size_t>(bots))),
      sentAngle_(kKinds, std::vector<std::vector<int16_t>>(static_cast<size_t>(bots))),
      lastSeen_(kKinds, std::vector<int64_t>(static_cast<size_t>(bots) * static_cast<size_t>(bots), 0)),
      uptimeOutstanding_(static_cast<size_t>(bots)) {}

void RelayLedger::setSlot(int bot, int slot) {
  slots_[static_cast<size_t>(bot)] = slot;
  if (slot >= 1 && slot <= maxPlayers_) botOfSlot_[static_cast<size_t>(slot)] = bot;
}

// Only slots and open uptime requests are forgotten; the sent messages and the last numbers seen
// stay, so numbering runs on.
void RelayLedger::newSlots() {
  std::fill(slots_.begin(), slots_.end(), 0);
  std::fill(botOfSlot_.begin(), botOfSlot_.end(), -1);
  for (std::deque<int64_t>& outstanding : uptimeOutstanding_) outstanding.clear();
  // TCP answers still missing now are no longer expected. With 2 bots, 3 chats and 1 uptime
  // request, 7 are due; if 5 came, 2 are forgiven. The figure is worked out from the totals, so it
  // replaces the earlier one instead of adding to it.
  tcpForgiven_ = std::max<int64_t>(tcpForgiven_, sent(Kind::chat) * bots() + uptimeRequests_ - tcpReceived_);
}

int RelayLedger::botOfSlot(int slot) const {
  return slot >= 1 && slot <= maxPlayers_ ? botOfSlot_[static_cast<size_t>(slot)] : -1;
}

// Times and angles grow together, so number n is found at index n - 1 in both.
int64_t RelayLedger::recordSent(int bot, Kind kind, int64_t nowNs, int angle) {
  std::vector<int64_t>& times = sentAt_[static_cast<size_t>(kind)][static_cast<size_t>(bot)];
  times.push_back(nowNs);
  sentAngle_[static_cast<size_t>(kind)][static_cast<size_t>(bot)].push_back(static_cast<int16_t>(angle));
  return static_cast<int64_t>(times.size());
}

void RelayLedger::recordUptimeRequest(int bot, int64_t nowNs) {
  uptimeOutstanding_[static_cast<size_t>(bot)].push_back(nowNs);
  ++uptimeRequests_;
}

int64_t RelayLedger::sent(Kind kind) const {
  int64_t total = 0;
  for (const auto& times : sentAt_[static_cast<size_t>(kind)]) total += static_cast<int64_t>(times.size());
  return total;
}

int64_t RelayLedger::sentTotal() const {
  int64_t total = uptimeRequests_;
  for (int kind = 0; kind < kKinds; ++kind) total += sent(static_cast<Kind>(kind));
  return total;
}

int64_t RelayLedger::relaysExpected() const {
  const int64_t others = std::max(bots() - 1, 0);
  return (sent(Kind::move) + sent(Kind::aim) + sent(Kind::shot)) * others;
}

// A chat comes back to its sender too, hence all bots and not one fewer as for the datagrams.
int64_t RelayLedger::tcpExpected() const { return sent(Kind::chat) * bots() + uptimeRequests_ - tcpForgiven_; }

void RelayLedger::malformed(const std::string& why, const std::string& message) {
  ++malformed_;
  if (problems_.size() < kProblemsKept) problems_.push_back(why + ": \"" + message + "\"");
}

// A message is counted as received only after passing every check. The time must come from the
// same clock as the one given to recordSent.
void RelayLedger::relay(int bot, Kind kind, int slot, int64_t seq, const std::string& message, int64_t nowNs,
                        int64_t angle) {
  if (slot < 1 || slot > maxPlayers_) return malformed("no such slot", message);
  // The server relays to everyone but the sender, except chat, which the
  // sender gets back too.
  if (kind != Kind::chat && slot == slotOf(bot)) return malformed("own message relayed back", message);
  const int sender = botOfSlot(slot);
  if (sender < 0) {
    ++foreign_;  // a player that is not one of ours
    return;
  }
  const std::vector<int64_t>& times = sentAt_[static_cast<size_t>(kind)][static_cast<size_t>(sender)];
  if (seq < 1 || seq > static_cast<int64_t>(times.size())) return malformed("never sent", message);
  if (kind == Kind::move || kind == Kind::shot) {
    const auto& angles = sentAngle_[static_cast<size_t>(kind)][static_cast<size_t>(sender)];
    const int16_t carried = angles[static_cast<size_t>(seq - 1)];
    if (angle != (carried == kUsualAngle ? usualAngle(kind, seq) : carried)) {
      return malformed("values changed", message);
    }
  }
  // Gaps are allowed, since a datagram may be lost: 3 then 5 passes, but a 4 after that is
  // refused.
  int64_t& last = lastSeen_[static_cast<size_t>(kind)][static_cast<size_t>(bot * bots() + sender)];
  if (seq <= last) return malformed("repeated or out of order", message);
  last = seq;
  if (kind == Kind::chat) {
    ++tcpReceived_;
  } else {
    latenciesNs_.push_back(nowNs - times[static_cast<size_t>(seq - 1)]);
    ++relaysReceived_;
  }
}

void RelayLedger::receiveUdp(int bot, const std::string& message, int64_t nowNs) {
  std::vector<int64_t> fields;
  if (startsWith(message, "*m*")) {
    if (!numericFields(std::string_view(message).substr(3), fields) || fields.size() != 4) {
      return malformed("bad fields", message);
    }
    if (fields[3] != 1000) return malformed("values changed", message);
    return relay(bot, Kind::move, static_cast<int>(fields[0]), fields[1], message, nowNs, fields[2]);
  }
  if (startsWith(message, "*A*")) {
    if (!numericFields(std::string_view(message).substr(3), fields) || fields.size() != 2) {
      return malformed("bad fields", message);
    }
    return relay(bot, Kind::aim, static_cast<int>(fields[0]), fields[1], message, nowNs);
  }
  if (startsWith(message, "*s*")) {
    if (!numericFields(std::string_view(message).substr(3), fields) || fields.size() != 3) {
      return malformed("bad fields", message);
    }
    return relay(bot, Kind::shot, static_cast<int>(fields[0]), fields[1], message, nowNs, fields[2]);
  }
  // Anything else (answers to the join, "*say*") is not a relay of ours.
}

void RelayLedger::receiveTcp(int bot, const std::string& message, int64_t nowNs) {
  if (startsWith(message, "*CM*")) {
    // "*CM*" slot "," name " - " text
    const std::string_view rest = std::string_view(message).substr(4);
    const size_t comma = rest.find(',');
    const size_t dash = rest.find(" - ");
    std::vector<int64_t> slot;
    // In "*CM*3,Player 3 - bot 17" the slot ends at the comma, the name at the dash, and the text
    // gives number 17.
    if (comma == std::string_view::npos || dash == std::string_view::npos || dash < comma ||
        !numericFields(rest.substr(0, comma), slot)) {
      return malformed("bad chat relay", message);
    }
    const std::string_view text = rest.substr(dash + 3);
    // Looked up before the text is checked, because other players may write anything.
    if (botOfSlot(static_cast<int>(slot[0])) < 0) {
      if (slot[0] < 1 || slot[0] > maxPlayers_) return malformed("no such slot", message);
      ++foreign_;
      return;
    }
    std::vector<int64_t> seq;
    if (!startsWith(text, "bot ") || !numericFields(text.substr(4), seq)) return malformed("chat changed", message);
    if (rest.substr(comma + 1, dash - comma - 1) != "Player " + std::to_string(slot[0])) {
      return malformed("wrong name", message);
    }
    return relay(bot, Kind::chat, static_cast<int>(slot[0]), seq[0], message, nowNs);
  }
  // The answer carries no number, so it is matched to the oldest open request of this bot.
  if (startsWith(message, "*smsg*You, ")) {
    std::deque<int64_t>& outstanding = uptimeOutstanding_[static_cast<size_t>(bot)];
    if (outstanding.empty()) return malformed("answer to no request", message);
    uptimeRttNs_.push_back(nowNs - outstanding.front());
    outstanding.pop_front();
    ++tcpReceived_;
  }
}

// Takes a copy because nth_element reorders it. The fraction must lie within 0 to 1; the rank is
// rounded to the nearest, so 0.5 of four values gives index 2, the third smallest.
int64_t percentile(std::vector<int64_t> values, double fraction) {
  if (values.empty()) return 0;
  const auto index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

}  // namespace zindle::bots
