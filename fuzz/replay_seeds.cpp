// Writes the seeds of fuzz_replay into a folder: the tests' sample match as
// a whole file, cut inside a block, and as the payloads of its first blocks
// (the input forms fuzz_replay.cpp reads). Made here rather than kept in the
// tree: they are binary and follow the format.
//   replay_seeds FOLDER
#include <fstream>
#include <iostream>
#include <string>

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
                       writeSeed(folder, "payloads", static_cast<char>(128), payloads(small));
  if (!written) std::cerr << "replay_seeds: cannot write into " << folder << "\n";
  return written ? 0 : 1;
}
