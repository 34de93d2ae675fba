// Writes the seeds of fuzz_spool into a folder: a spool of three matches as
// the server writes it, the same with its last line torn, the same with two
// checkpoints of the match in play after them, and their payloads for the
// form that is given checksums (see fuzz_spool.cpp). Made with the
// spool's own writer rather than kept in the tree, so that they follow the
// format.
//   spool_seeds FOLDER
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "history/match_spool.h"

namespace {

using zindle::MatchRecord;

MatchRecord match(const std::string& id, const std::string& mode, const std::string& reason) {
  MatchRecord m;
  m.id = id;
  m.server = "arena:6789";
  m.map = "dust";
  m.mapSha3 = std::string(64, 'c');
  m.mode = mode;
  m.startedAt = "2027-01-03T12:00:00Z";
  m.endedAt = "2027-01-03T12:10:00Z";
  m.endReason = reason;
  return m;
}

std::string spool() {
  MatchRecord ctf = match("0b6f3d1e-5c8a-4f7b-9e21-3a4c5d6e7f80", "capture-the-flag", "minutes");
  ctf.teamKills = 2;
  ctf.players.push_back({"Ann", 1, 5, 3, 1, 600, true});
  ctf.players.push_back({"tab\there \\ new\nline", 2, -1, 7, 0, 42, false});
  ctf.rounds.push_back({"2027-01-03T12:05:00Z", "Ann", 1});
  MatchRecord lms = match("9d2e4f60-1a3b-4c5d-8e7f-a0b1c2d3e4f5", "last-man-standing", "kills");
  lms.players.push_back({"\xc3\xa9t\xc3\xa9", 0, 20, 0, 0, 300, true});
  lms.rounds.push_back({"2027-01-03T12:02:00Z", "\xc3\xa9t\xc3\xa9", 0});
  lms.rounds.push_back({"2027-01-03T12:04:00Z", "", 0});
  // The winner and the rounds won, in the line's last field.
  lms.winner = "\xc3\xa9t\xc3\xa9 with 2 rounds won";
  lms.players.back().roundsWon = 2;
  const MatchRecord empty = match("5e6f7a8b-9c0d-4e1f-a2b3-c4d5e6f7a8b9", "deathmatch", "shutdown");
  return zindle::spoolLine(ctf) + zindle::spoolLine(lms) + zindle::spoolLine(empty);
}

// A line's payload: what follows the tag and the checksum.
std::string payloads(const std::string& file) {
  std::string out;
  size_t start = 0;
  while (start < file.size()) {
    const size_t end = file.find('\n', start);
    const size_t payload = file.find(' ', file.find(' ', start) + 1) + 1;
    out += file.substr(payload, end + 1 - payload);
    start = end + 1;
  }
  return out;
}

bool writeSeed(const std::string& path, char form, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << form << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: spool_seeds FOLDER\n";
    return 2;
  }
  const std::string folder = argv[1];
  const std::string file = spool();
  // Seeds the reader no longer reads would leave the fuzzer only the
  // refusal to start from: a change of the format must change them too.
  const std::string check = folder + "/.spool-check";
  {
    std::ofstream out(check, std::ios::binary | std::ios::trunc);
    out << file;
  }
  int64_t skipped = -1;
  const size_t read = zindle::MatchSpool(check).load(skipped).size();
  std::remove(check.c_str());
  if (read != 3 || skipped != 0) {
    std::cerr << "spool_seeds: the spool reader no longer reads the seeds' spool\n";
    return 1;
  }
  // The match in play's checkpoints after them, as a kill leaves them.
  MatchRecord inPlay = match("3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f", "deathmatch", "lost");
  inPlay.inProgress = true;
  inPlay.players.push_back({"Bob", 0, 2, 1, 0, 120, true});
  const std::string checkpoints = zindle::spoolLine(inPlay) + zindle::spoolLine(inPlay);
  const bool written = writeSeed(folder + "/spool", 0, file) &&
                       writeSeed(folder + "/spool_checkpoints", 0, file + checkpoints) &&
                       writeSeed(folder + "/checkpoint_payloads", static_cast<char>(192), payloads(checkpoints)) &&
                       writeSeed(folder + "/spool_torn", 0, file.substr(0, file.size() - 30)) &&
                       writeSeed(folder + "/payloads", static_cast<char>(128), payloads(file));
  if (!written) std::cerr << "spool_seeds: cannot write into " << folder << "\n";
  return written ? 0 : 1;
}
