#include "flood_messages.h"

#include <algorithm>
#include <charconv>

namespace zindle::bots {

namespace {

constexpr const char* kKindNames[] = {"kills", "captures", "shots", "rejoin", "requests", "vtexts"};

// Slot numbers run 1 to 100.
constexpr int kLargestSlot = 100;

bool wholeNumber(std::string_view text, int64_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<GameFloodKind> gameFloodKindNamed(std::string_view name) {
  for (size_t i = 0; i < std::size(kKindNames); ++i) {
    if (name == kKindNames[i]) return static_cast<GameFloodKind>(i);
  }
  return std::nullopt;
}

const char* gameFloodKindName(GameFloodKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

int gameFloodSlots(GameFloodKind kind) { return kind == GameFloodKind::vtexts ? 4 : 1; }

std::string encodeForServer(std::string_view protocolText) {
  std::string bytes;
  bytes.reserve(protocolText.size());
  for (char c : protocolText) bytes += c == '*' ? '\x18' : (c == '$' ? '\x19' : c);
  return bytes;
}

bool readTeamBase(const std::string& message, int64_t team, int64_t& x, int64_t& y) {
  const std::string_view text(message);
  constexpr std::string_view kTag = "*teampos*";
  if (text.substr(0, kTag.size()) != kTag) return false;
  const std::string_view fields = text.substr(kTag.size());
  const size_t first = fields.find(',');
  if (first == std::string_view::npos) return false;
  const size_t second = fields.find(',', first + 1);
  if (second == std::string_view::npos) return false;
  int64_t named = 0;
  if (!wholeNumber(fields.substr(0, first), named) || named != team) return false;
  return wholeNumber(fields.substr(first + 1, second - first - 1), x) && wholeNumber(fields.substr(second + 1), y);
}

std::optional<int> slotOfMessage(const std::string& message, std::string_view tag) {
  const std::string_view text(message);
  if (text.substr(0, tag.size()) != tag) return std::nullopt;
  int64_t slot = 0;
  if (!wholeNumber(text.substr(tag.size()), slot) || slot < 1 || slot > kLargestSlot) return std::nullopt;
  return static_cast<int>(slot);
}

FloodMessages::FloodMessages(uint64_t seed) : random_(seed) {}

void FloodMessages::playerJoined(int slot) {
  if (slot == ownSlot_ || std::find(others_.begin(), others_.end(), slot) != others_.end()) return;
  others_.push_back(slot);
}

void FloodMessages::playerLeft(int slot) { std::erase(others_, slot); }

std::string FloodMessages::killReport() {
  // Victim and killer are two of the others, in turn; with only one other
  // it is both, and with nobody else the flooder names itself: the report
  // needs real slots to be relayed and logged.
  if (others_.empty()) {
    const std::string own = std::to_string(ownSlot_);
    return "*K*" + own + "," + own + "$";
  }
  const int victim = others_[nextKill_ % others_.size()];
  const int killer = others_[(nextKill_ + 1) % others_.size()];
  ++nextKill_;
  return "*K*" + std::to_string(victim) + "," + std::to_string(killer) + "$";
}

std::string FloodMessages::shot() {
  // The aim and every field of the shot at random over their whole range
  // (damage and steps above 0, or the server ignores the report); the named
  // target is the flooder itself, which only has to be alive: the trace
  // decides who is hit, and the shooter never is.
  std::uniform_int_distribution<int64_t> angle(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int64_t> positive(1, INT32_MAX);
  return "*A*" + std::to_string(angle(random_)) + "$*H*" + std::to_string(positive(random_)) + "," +
         std::to_string(ownSlot_) + "," + std::to_string(positive(random_)) + "," + std::to_string(positive(random_)) +
         "$";
}

std::string FloodMessages::requests() {
  const int asked = nextWhois_;
  nextWhois_ = (nextWhois_ + 1) % kWhoisNumbers;
  return "*CP*$*havemap*$*UPTIME*$*spa*$*whois*" + std::to_string(asked) + "$";
}

std::string FloodMessages::batch(GameFloodKind kind, size_t bytes) {
  std::string text;
  while (true) {
    std::string next;
    switch (kind) {
      case GameFloodKind::kills:
        next = killReport();
        break;
      case GameFloodKind::captures:
        next = "*FA*$";
        break;
      case GameFloodKind::shots:
        next = shot();
        break;
      case GameFloodKind::requests:
        next = requests();
        break;
      case GameFloodKind::vtexts:
        next = "*U*$";
        break;
      case GameFloodKind::rejoin:
        return text;
    }
    if (!text.empty() && text.size() + next.size() > bytes) return text;
    text += next;
  }
}

std::string FloodMessages::freshName(int64_t number) { return "Flood-" + std::to_string(number); }

std::string FloodMessages::vText(int index) {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text(kFloodTextLength, 'a');
  for (size_t i = 0; i < text.size(); ++i) text[i] = kLetters[(i * 7 + static_cast<size_t>(index) * 13) % kLetters.size()];
  return text;
}

}  // namespace zindle::bots
