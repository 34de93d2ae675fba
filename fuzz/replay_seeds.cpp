// Writes the seeds of fuzz_replay into a folder: the tests' sample match as
// a whole file, cut inside a block, and as the payloads of its first blocks
// (the input forms fuzz_replay.cpp reads). Made here rather than kept in the
// tree: they are binary and follow the format.
//   replay_seeds FOLDER
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "replay/replay_reader.h"
#include "replay_sample.h"

namespace {

using zindle::testing::SampleMatch;
using zindle::testing::SampleRecord;

bool writeSeed(const std::string& folder, const std::string& name, char form, const std::string& bytes) {
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
  out << form << bytes;
  return static_cast<bool>(out);
}

std::string payloads(const SampleMatch& match) {
  const zindle::replay::ReplayHeader header = zindle::testing::sampleHeader();
  std::string out = zindle::testing::encodeRecord(
      {static_cast<uint8_t>(zindle::replay::RecordKind::header),
       0,
       {header.format, header.serverVersion, header.match, header.map, header.mode, header.startedMs, header.mapFile,
        header.mapFingerprint}});
  for (const std::vector<SampleRecord>& block : match.blocks) {
    out += zindle::replay::kBlockMagic;
    for (const SampleRecord& record : block) out += zindle::testing::encodeRecord(record);
  }
  return out;
}

// A block of what fair play and `zindle-replay limits` read: refusals, a
// dropped record that counts some, moves of a life, a weapon and its shots,
// a pick-up and a heal.
std::string fairPlayPayloads() {
  using zindle::replay::RecordKind;
  const auto kind = [](RecordKind k) { return static_cast<uint8_t>(k); };
  const zindle::replay::ReplayHeader header = zindle::testing::sampleHeader();
  std::string out = zindle::testing::encodeRecord(
      {kind(RecordKind::header),
       0,
       {header.format, header.serverVersion, header.match, header.map, header.mode, header.startedMs, header.mapFile,
        header.mapFingerprint}});
  out += zindle::replay::kBlockMagic;
  const std::vector<SampleRecord> records = {
      {kind(RecordKind::join), 100, {int64_t{1}, std::string("Ann"), int64_t{0}}},
      {kind(RecordKind::move), 100, {int64_t{1}, int64_t{-1}, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{1000}}},
      {kind(RecordKind::life), 100, {int64_t{1}, int64_t{100}, int64_t{0}, int64_t{3}}},
      {kind(RecordKind::move), 200, {int64_t{1}, int64_t{1500}, int64_t{500}, int64_t{0}, int64_t{1}, int64_t{1000}}},
      {kind(RecordKind::move), 1300, {int64_t{1}, int64_t{5500}, int64_t{500}, int64_t{0}, int64_t{1}, int64_t{1000}}},
      {kind(RecordKind::shot), 1300, {int64_t{1}, int64_t{0}, int64_t{12}, int64_t{0}, int64_t{30}}},
      {kind(RecordKind::shot), 1400, {int64_t{1}, int64_t{0}, int64_t{12}, int64_t{0}, int64_t{30}}},
      {kind(RecordKind::refusal), 1450,
       {int64_t{1}, std::string("kill_reports"), int64_t{1}, std::string("reported the death of Bob, who is alive")}},
      {kind(RecordKind::pickup), 1500, {int64_t{1}, int64_t{4}}},
      {kind(RecordKind::life), 1600, {int64_t{1}, int64_t{125}, int64_t{0}, int64_t{3}}},
      {kind(RecordKind::dropped), 2000, {int64_t{1}, int64_t{2}, int64_t{7}}},
      {kind(RecordKind::death), 2100, {int64_t{1}, int64_t{0}, std::string("fell")}},
  };
  for (const SampleRecord& record : records) out += zindle::testing::encodeRecord(record);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: replay_seeds FOLDER\n";
    return 2;
  }
  const std::string folder = argv[1];
  const SampleMatch whole = zindle::testing::sampleMatch(16);
  const SampleMatch small = zindle::testing::sampleMatch(6);
  // Seeds the reader refuses as a whole would leave the fuzzer nothing but
  // the refusal to start from: a change of the format must change the
  // sample too.
  if (!zindle::replay::readReplay(whole.bytes).whole) {
    std::cerr << "replay_seeds: the sample match no longer reads as a whole replay\n";
    return 1;
  }
  const bool written = writeSeed(folder, "match", 0, whole.bytes) &&
                       writeSeed(folder, "match_cut", 0, whole.bytes.substr(0, whole.blockStarts[2] + 40)) &&
                       writeSeed(folder, "payloads", static_cast<char>(128), payloads(small)) &&
                       writeSeed(folder, "fair_play", static_cast<char>(128), fairPlayPayloads());
  if (!written) std::cerr << "replay_seeds: cannot write into " << folder << "\n";
  return written ? 0 : 1;
}
