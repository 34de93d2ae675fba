// Replays against a player and a folder that try to make them grow or hold
// the status server, on the real server: a client flooding aims and shots
// with numbers all different, a planted file of blocks that decompress to
// 16 MiB of zeros each, and a disk that is full for a while.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "e2e_harness.h"
#include "http_get.h"
#include "server/command_line.h"
#include "replay/replay_format.h"
#include "replay/replay_reader.h"
#include "replay_maker.h"
#include "test_client.h"
#include "tool_process.h"

namespace zindle::testing {
namespace {

using Clock = std::chrono::steady_clock;
using replay::Record;
using replay::RecordKind;
using replay::ReplayFile;

const std::string kToken = kDefaultVersionToken;

bool isKind(const Record& record, RecordKind kind) { return record.kind == static_cast<uint8_t>(kind); }

std::vector<std::string> replayNames(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".zrp") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string readAll(const std::string& path) {
  std::string bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, got);
    std::fclose(file);
  }
  return bytes;
}

uint64_t folderBytes(const std::string& folder) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::error_code failed;
    if (entry.is_regular_file(failed)) total += entry.file_size(failed);
  }
  return total;
}

bool endsCut(const ReplayFile& file) {
  return !file.records.empty() && isKind(file.records.back(), RecordKind::end) &&
         file.records.back().numbers[0] == replay::kEndCut;
}

bool hasChat(const ReplayFile& file, const std::string& start) {
  return std::any_of(file.records.begin(), file.records.end(), [&](const Record& r) {
    return isKind(r, RecordKind::chat) && r.texts.size() == 2 && r.texts[1].rfind(start, 0) == 0;
  });
}

// Three older replays planted in the folder, 150 KB each: the flood must
// not cost them their place.
std::vector<std::string> plantOlder(const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::mt19937 random(7);
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    std::string noise;
    for (int k = 0; k < 150 * 1024; ++k) noise.push_back(static_cast<char>('a' + random() % 26));
    const std::string name = "2020010" + std::to_string(1 + i) + "T000000Z_Old_0d6f3c2e-5b1a-4c8e-9f00-12345678900" +
                             std::to_string(i) + ".zrp";
    const std::string bytes =
        ReplayMaker("old-" + std::to_string(i), "Old", "").chat(10, 1, "Ann", noise).block().bytes();
    std::FILE* file = std::fopen((folder + "/" + name).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    names.push_back(name);
  }
  return names;
}

// One client aims and fires as fast as TCP takes it, every number odd,
// beside a player who moves about; --replays-max-mb=1 gives a match 256 KiB.
// The flooding match's file is closed at its bound, whole and marked cut,
// the folder stays within its megabyte and the older replays stay.
TEST(ReplayBoundsEndToEnd, AnAimAndShotFloodLeavesTheFolderWithinItsBoundAndTheMatchsFileCutWhole) {
  RunningServer server(ConfigLines(), {{"arena", mapFileText("Arena", 20, 20, 0)}},
                       {.arguments = {"--stats=off", "--replays-max-mb=1"}, .underFaketime = true});
  const std::string folder = server.directory.file("replays");
  const std::vector<std::string> older = plantOlder(folder);
  TestClient honest(server.port);
  TestClient flooder(server.port);
  ASSERT_EQ(honest.join(kToken), 1);
  ASSERT_EQ(flooder.join(kToken), 2);
  honest.sendTcp("*UL*18000,18000$");
  flooder.sendTcp("*UL*1000,1000$");

  // Shots naming the flooder itself, a cell or three long from a corner far
  // from the other: each is traced and kept as an action, none hits.
  std::atomic<bool> stopping{false};
  std::thread flood([&] {
    std::mt19937 random(11);
    const auto deadline = Clock::now() + 90s;
    while (!stopping.load() && Clock::now() < deadline) {
      std::string burst;
      for (int i = 0; i < 200; ++i) {
        burst += "*A*" + std::to_string(static_cast<int32_t>(random())) + "$*H*" + std::to_string(random()) +
                 ",2," + std::to_string(1 + random() % 2000000000) + "," + std::to_string(random() % 4) + "$";
      }
      flooder.sendTcp(burst);
    }
  });
  std::string flooded;
  uint64_t largestFolder = 0;
  const auto deadline = Clock::now() + 60s;
  for (int step = 0; flooded.empty() && Clock::now() < deadline; ++step) {
    honest.sendTcp("*UL*" + std::to_string(17000 + step % 2000) + ",18000$");
    std::this_thread::sleep_for(20ms);
    if (step % 10 != 0) continue;
    for (const std::string& name : replayNames(folder)) {
      if (std::find(older.begin(), older.end(), name) != older.end()) continue;
      if (endsCut(replay::readReplay(readAll(folder + "/" + name)))) flooded = name;
    }
    largestFolder = std::max(largestFolder, folderBytes(folder));
  }
  EXPECT_LE(largestFolder, 1024u * 1024);
  // The match goes on a little after the cut.
  std::this_thread::sleep_for(300ms);
  stopping.store(true);
  flood.join();
  ASSERT_FALSE(flooded.empty()) << "no replay was cut at its bound";
  server.process->typeLine("exit");
  ASSERT_EQ(server.process->waitForExit(), 0);

  EXPECT_LE(folderBytes(folder), 1024u * 1024);
  for (const std::string& name : older) EXPECT_TRUE(std::filesystem::exists(folder + "/" + name)) << name;
  const std::string bytes = readAll(folder + "/" + flooded);
  EXPECT_LE(bytes.size(), 256u * 1024);
  const ReplayFile file = replay::readReplay(bytes);
  EXPECT_TRUE(file.whole) << file.error;
  EXPECT_TRUE(endsCut(file));
  // The flooder's shots past its budget are said to be missing.
  int64_t dropped = 0;
  for (const Record& record : file.records) {
    if (isKind(record, RecordKind::dropped) && record.numbers[0] == 2) dropped += record.numbers[1];
  }
  EXPECT_GT(dropped, 0);
  const ToolRun summary = runTool(ZINDLE_REPLAY_BINARY, {"summary", flooded}, folder);
  EXPECT_EQ(summary.exitCode, 0) << summary.errors;
  EXPECT_NE(summary.output.find("\ncut: the file reached its size bound at "), std::string::npos) << summary.output;
  EXPECT_NE(summary.output.find("\ndropped: "), std::string::npos) << summary.output;
  const ToolRun check = runTool(ZINDLE_REPLAY_BINARY, {"check", flooded}, folder);
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_TRUE(server.waitForLogLine("Replays: " + flooded +
                                    " reached its bound of 262144 bytes (a quarter of --replays-max-mb) and was closed "
                                    "there; nothing more of its match is kept"));
}

// A GET that may take its time, with its status and how long it took.
struct Timed {
  int status = 0;
  std::string body;
  std::chrono::milliseconds took{0};
};
Timed timedGet(int port, const std::string& path, std::chrono::seconds within) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(within);
  client.set_read_timeout(within);
  const auto start = Clock::now();
  httplib::Result result = client.Get(path.c_str());
  Timed timed;
  timed.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (result) {
    timed.status = result->status;
    timed.body = result->body;
  }
  return timed;
}

// Blocks that decompress to 16 MiB of zeros each, a few hundred bytes each
// on disk: the file that held the status server for 24 s.
std::string zeroBlockFile(int blocks) {
  std::string bytes = ReplayMaker("planted", "Zeros", "").bytes();
  std::string block;
  replay::appendBlock(block, 0, 0, 0, std::string(replay::kMaxBlockBytes, '\0'));
  for (int i = 0; i < blocks; ++i) bytes += block;
  return bytes;
}

// Two dozen such files in the folder: a listing reads them for its two
// seconds. Meanwhile (and while a client holds one's events, reading
// nothing) /metrics and /status.json answer at once, well before the
// listing does; each file is listed as unreadable in the end.
TEST(ReplayBoundsEndToEnd, PlantedFilesOfZeroBlocksHoldNeitherMetricsNorStatus) {
  const int statusPort = freePort();
  RunningServer server(ConfigLines(), {{"arena", mapFileText("Arena", 20, 20, 0)}},
                       ServerOptions{{"--status=127.0.0.1:" + std::to_string(statusPort), "--replays=watch",
                                      "--stats=off"}});
  const std::string folder = server.directory.file("watch");
  std::filesystem::create_directories(folder);
  const std::string planted = zeroBlockFile(300);
  ASSERT_LT(planted.size(), 300u * 1024);
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) {
    names.push_back("202701" + std::to_string(10 + i) + "T000000Z_Zeros_0d6f3c2e-5b1a-4c8e-9f00-1234567890" +
                    std::to_string(10 + i) + ".zrp");
    server.directory.write("watch/" + names.back(), planted);
  }
  for (int i = 0; i < 100 && httpGet(statusPort, "/metrics").empty(); ++i) std::this_thread::sleep_for(20ms);

  // A client asks for a planted file's events and reads a kilobyte of them.
  const int events = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(statusPort));
  ASSERT_EQ(::connect(events, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string ask = "GET /replays/" + names[0] + "/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(events, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  char some[1024];
  const timeval limit{5, 0};
  ::setsockopt(events, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  EXPECT_GT(::recv(events, some, sizeof some, 0), 0);

  std::atomic<bool> listed{false};
  Timed listing;
  const auto listingStart = Clock::now();
  Clock::time_point listingEnd;
  std::thread lister([&] {
    listing = timedGet(statusPort, "/replays.json", 30s);
    listingEnd = Clock::now();
    listed.store(true);
  });
  std::vector<Clock::time_point> answered;
  while (!listed.load()) {
    for (const char* path : {"/metrics", "/status.json"}) {
      const Timed answer = timedGet(statusPort, path, 10s);
      EXPECT_EQ(answer.status, 200) << path;
      // Generous: the point is that they do not wait for the files.
      EXPECT_LT(answer.took, 2s) << path;
      answered.push_back(Clock::now());
    }
    std::this_thread::sleep_for(50ms);
  }
  lister.join();
  ::close(events);
  EXPECT_EQ(listing.status, 200);
  EXPECT_LT(listing.took, 5s);
  // Answered while the listing was being made, not after it: a thread that
  // made both would have answered them only once the listing was done.
  ASSERT_GT(listingEnd - listingStart, 1s) << "the listing was too quick to show anything";
  EXPECT_GT(std::count_if(answered.begin(), answered.end(),
                          [&](Clock::time_point at) { return at < listingEnd - 500ms; }),
            0);

  // The listing reads for two seconds at a time; the files it did not reach
  // are read by the next ones.
  std::string json = listing.body;
  for (int i = 0; i < 12 && json.find("not read yet") != std::string::npos; ++i) {
    json = timedGet(statusPort, "/replays.json", 30s).body;
  }
  for (const std::string& name : names) {
    const size_t at = json.find("{\"file\":\"" + name + "\",\"size\":" + std::to_string(planted.size()) +
                                ",\"whole\":false,\"error\":\"");
    ASSERT_NE(at, std::string::npos) << name << "\n" << json;
    const std::string error = json.substr(at, json.find('}', at) - at);
    EXPECT_TRUE(error.find("more records than a reader keeps") != std::string::npos ||
                error.find("took too long to read") != std::string::npos)
        << error;
  }
}

// A tmpfs of the test's own for the replay folder, unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const std::string& path) : path_(path) {
    std::filesystem::create_directories(path);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=2m") == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// The replay folder's disk fills in the middle of a match and empties
// again. The blocks that could not be written are lost, and the one torn by
// the full disk is cut off before the next is written: the file reads whole,
// the records before the outage, a gap, and every record after it.
TEST(ReplayBoundsEndToEnd, ADiskFullForAWhileLeavesEveryWholeBlockBeforeAndAfterItReadable) {
  TempDirectory mountPlace;
  const std::string folder = mountPlace.file("replays");
  SmallDisk disk(folder);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the replay folder (root is needed): " << disk.error();
  RunningServer server(ConfigLines(), {{"arena", mapFileText("Arena", 20, 20, 0)}},
                       {.arguments = {"--stats=off", "--replays=" + folder}, .underFaketime = true});
  TestClient first(server.port);
  TestClient second(server.port);
  ASSERT_EQ(first.join(kToken), 1);
  ASSERT_EQ(second.join(kToken), 2);
  // Lines of 200 random letters, as many as the chat limit lets through:
  // a block of 5 s holds kilobytes of them, more than a page of the disk.
  std::mt19937 random(3);
  int said = 0;
  const auto talk = [&](const std::string& tag) {
    for (TestClient* client : {&first, &second}) {
      std::string line = tag + " " + std::to_string(said++) + " ";
      while (line.size() < 200) line.push_back(static_cast<char>('a' + random() % 26));
      client->sendTcp("*C*" + line + "$*UL*" + std::to_string(1000 + random() % 15000) + ",2000$");
    }
    std::this_thread::sleep_for(12ms);
  };
  const auto file = [&] {
    const std::vector<std::string> names = replayNames(folder);
    return names.size() == 1 ? replay::readReplay(readAll(folder + "/" + names[0])) : ReplayFile();
  };
  auto deadline = Clock::now() + 15s;
  while (!hasChat(file(), "before") && Clock::now() < deadline) talk("before");
  ASSERT_TRUE(hasChat(file(), "before"));

  // The disk fills: a file takes what is left, to the last byte.
  const std::string filler = folder + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (::write(fd, chunk.data(), 1) > 0) {
  }
  ::close(fd);
  deadline = Clock::now() + 15s;
  bool failed = false;
  while (!failed && Clock::now() < deadline) {
    talk("during");
    const std::string log = server.log();
    failed = log.find(" :: Replays: cannot write " + folder) != std::string::npos;
  }
  ASSERT_TRUE(failed) << server.log();
  // A few more blocks lost, then the file as it stands: torn in its last
  // block, the part of it that fitted in the file's last page. (Only a file
  // that happened to end on a page's end has no room for such a part.)
  for (int i = 0; i < 40; ++i) talk("during");
  const ReplayFile torn = file();
  if (!torn.whole) {
    EXPECT_EQ(torn.error, "the file ends inside a block");
  }

  std::filesystem::remove(filler);
  deadline = Clock::now() + 15s;
  while (!hasChat(file(), "after") && Clock::now() < deadline) talk("after");
  for (int i = 0; i < 20; ++i) talk("after");
  server.process->typeLine("exit");
  ASSERT_EQ(server.process->waitForExit(), 0);

  const ReplayFile read = file();
  EXPECT_TRUE(read.whole) << read.error << " at " << read.badOffset;
  EXPECT_TRUE(hasChat(read, "before"));
  EXPECT_TRUE(hasChat(read, "after"));
  ASSERT_FALSE(read.records.empty());
  EXPECT_TRUE(isKind(read.records.back(), RecordKind::end));
  // The records resume after a gap: the first line after the outage is
  // some seconds of the match's clock past the last one before it.
  int64_t lastBefore = -1;
  int64_t firstAfter = -1;
  for (const Record& record : read.records) {
    if (!isKind(record, RecordKind::chat)) continue;
    if (record.texts[1].rfind("before", 0) == 0) lastBefore = record.time;
    if (record.texts[1].rfind("after", 0) == 0 && firstAfter < 0) firstAfter = record.time;
  }
  EXPECT_GT(firstAfter - lastBefore, 5000);
  EXPECT_TRUE(server.waitForLogLine("Replays: writing again"));
}

}  // namespace
}  // namespace zindle::testing
