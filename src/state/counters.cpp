#include "state/counters.h"

namespace zindle {

namespace {

// Longer than any tag the server sends or reads.
constexpr size_t kLongestTag = 12;
// The server sends a fixed set of tags; this only guards the table.
constexpr size_t kMostTags = 64;

void bump(std::map<Text, int64_t, std::less<>>& table, TextView tag, int64_t by) {
  auto found = table.find(tag);
  if (found == table.end() && table.size() >= kMostTags) found = table.try_emplace(U"other", 0).first;
  if (found == table.end()) found = table.emplace(Text(tag), 0).first;
  found->second += by;
}

}  // namespace

void DurationHistogram::observe(double seconds) {
  for (size_t i = 0; i < kBoundsSeconds.size(); ++i) {
    if (seconds <= kBoundsSeconds[i]) {
      ++buckets[i];
      break;
    }
  }
  ++count;
  sumSeconds += seconds;
}

TextView messageTag(TextView message) {
  if (message.empty() || message.front() != U'*') return U"other";
  const size_t second = message.substr(0, kLongestTag).find(U'*', 1);
  if (second == TextView::npos) return U"other";
  return message.substr(0, second + 1);
}

void Counters::countIn(TextView tag, int64_t count) { bump(messagesIn, tag, count); }

void Counters::countOut(TextView message, int64_t bytes, int64_t copies) {
  if (copies <= 0) return;
  bump(messagesOut, messageTag(message), copies);
  bytesOut += bytes * copies;
}

}  // namespace zindle
