// The replay folder on the status server: only names of the recorder's
// pattern are served, the listing sums up each file (whole, cut or junk)
// and reads only the files that changed, a file's events are the reader's
// own lines however they are cut into pieces, and no more than two files
// are decoded at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "e2e_harness.h"
#include "replay/replay_folder.h"
#include "replay/replay_reader.h"
#include "replay_maker.h"
#include "server/replay_routes.h"

namespace zindle::testing {
namespace {

using replay::ReplayRequest;

const std::string kId = "0d6f3c2e-5b1a-4c8e-9f00-123456789abc";
const std::string kOlder = "20270103T210300Z_Arena_" + kId + ".zrp";
const std::string kNewer = "20270104T080000Z_Dune_" + kId + ".zrp";
const std::string kJunk = "20270105T000000Z_Junk_" + kId + ".zrp";

TEST(ReplayNames, OnlyTheRecordersPatternIsAReplayName) {
  const std::string map40(40, 'm');
  const struct {
    std::string name;
    bool good;
  } cases[] = {
      {kOlder, true},
      {"20270103T210300Z_a_" + kId + ".zrp", true},
      {"20270103T210300Z_" + map40 + "_" + kId + ".zrp", true},
      {"20270103T210300Z_Map-With_Odd-bytes__" + kId + ".zrp", true},
      {"20270103T210300Z_Arena_------------------------------------.zrp", true},
      {"20270103T210300Z_" + map40 + "m_" + kId + ".zrp", false},  // 41 bytes of map
      {"20270103T210300Z__" + kId + ".zrp", false},                 // no map
      {"20270103T210300Z_Arena-" + kId + ".zrp", false},            // no "_" before the id
      {"20270103T210300Z_Arena_" + kId + ".zrp.tmp", false},
      {"20270103T210300Z_Arena_" + kId + ".ZRP", false},
      {"20270103T210300Z_Arena_" + kId.substr(1) + ".zrp", false},  // 35 bytes of id
      {"20270103T210300Z_Arena_0D6F3C2E-5B1A-4C8E-9F00-123456789ABC.zrp", false},
      {"20270103T210300Z_Arena_0d6f3c2e-5b1a-4c8e-9f00-12345678zzzz.zrp", false},
      {"2027010T2103000Z_Arena_" + kId + ".zrp", false},
      {"20270103 210300Z_Arena_" + kId + ".zrp", false},
      {"20270103T210300_Arena_" + kId + "a.zrp", false},
      {"20270103T210300Z_Ar.na_" + kId + ".zrp", false},
      {"20270103T210300Z_Ar/na_" + kId + ".zrp", false},
      {"20270103T210300Z_..._" + kId + ".zrp", false},
      {"20270103T210300Z_Ar\xc3\xa9na_" + kId + ".zrp", false},
      {std::string("20270103T210300Z_Ar\0na_", 23) + kId + ".zrp", false},
      {"../" + kOlder, false},
      {"/" + kOlder, false},
      {"", false},
      {".zrp", false},
      {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(replay::isReplayFileName(c.name), c.good) << c.name;
}

TEST(ReplayNames, APathAfterReplaysIsANameOrANameAndEvents) {
  const struct {
    std::string rest;
    ReplayRequest::Kind kind;
  } cases[] = {
      {kOlder, ReplayRequest::Kind::file},
      {kOlder + "/events", ReplayRequest::Kind::events},
      {kOlder + "/", ReplayRequest::Kind::none},
      {kOlder + "/events/", ReplayRequest::Kind::none},
      {kOlder + "/eventsx", ReplayRequest::Kind::none},
      {kOlder + "/events/events", ReplayRequest::Kind::none},
      {kOlder + "/../config.dat", ReplayRequest::Kind::none},
      {"../" + kOlder, ReplayRequest::Kind::none},
      {"x/" + kOlder, ReplayRequest::Kind::none},
      {"../config.dat", ReplayRequest::Kind::none},
      {"..", ReplayRequest::Kind::none},
      {"/events", ReplayRequest::Kind::none},
      {"events", ReplayRequest::Kind::none},
      {"", ReplayRequest::Kind::none},
  };
  for (const auto& c : cases) {
    const ReplayRequest request = replay::parseReplayRequest(c.rest);
    EXPECT_EQ(request.kind, c.kind) << c.rest;
    EXPECT_EQ(request.name, c.kind == ReplayRequest::Kind::none ? "" : kOlder) << c.rest;
  }
}

// A match on a 10 x 10 map: Ann kills Bob twice, Bob leaves and Cy takes
// his slot; a keyframe starts the second block.
ReplayMaker wholeMatch() {
  ReplayMaker maker("match-1", "Arena", mapFileText("Arena", 9, 9, 0));
  maker.join(100, 1, "Ann").join(120, 2, "<b>Bob</b>").move(200, 1, 1500, 2500, 90).move(200, 2, 5500, 5500, 180);
  maker.shot(900, 1, 90, 4, 2, 100).death(900, 2, 1, "was shot by").score(900, 1, 1, 0).score(900, 2, 0, 1);
  maker.chat(1000, 2, "<b>Bob</b>", "gg \xff").block();
  maker.keyframe(5000, {{1, "Ann", 0, 1500, 2500, 90, 100, 0, 1, 0}, {2, "<b>Bob</b>", 0, 5500, 5500, 0, 0, 1, 0, 1}});
  maker.score(6000, 1, 2, 0).score(6000, 2, 0, 2).leave(7000, 2).join(7500, 2, "Cy").end(9000, 1).block();
  return maker;
}

struct Folder {
  TempDirectory directory;
  std::string path() const { return directory.path(); }
};

// The listing's replays, one object a line, for finding fields in.
std::string listed(replay::ReplayCatalog& catalog) { return catalog.listJson(); }

TEST(ReplayListing, ListsNewestFirstWithScoresAndMarksCutAndJunkFilesAndNothingElse) {
  Folder folder;
  const std::string whole = wholeMatch().bytes();
  folder.directory.write(kOlder, whole);
  // The newer file was cut inside its last block, as a crash leaves it.
  const std::string newer = ReplayMaker("match-2", "Dune", "", 1799049600000, 4)
                                .join(10, 1, "Dee")
                                .score(20, 1, 3, 1, 2)
                                .block()
                                .join(6000, 2, "Eve")
                                .block()
                                .bytes();
  folder.directory.write(kNewer, newer.substr(0, newer.size() - 5));
  folder.directory.write(kJunk, "ZINDLERP but nothing of a replay after");
  folder.directory.write("notes.txt", "not a replay's name");
  folder.directory.write("20270106T000000Z_Arena_" + kId + ".zrp.part", whole);
  replay::ReplayCatalog catalog(folder.path());
  const std::string json = listed(catalog);

  const std::string olderLine =
      "{\"file\":\"" + kOlder + "\",\"size\":" + std::to_string(whole.size()) +
      ",\"id\":\"match-1\",\"map\":\"Arena\",\"mode\":\"deathmatch\",\"start\":\"2027-01-03T21:00:00Z\","
      "\"duration\":9000,\"players\":[\"Ann\",\"<b>Bob</b>\",\"Cy\"],\"scores\":["
      "{\"name\":\"Ann\",\"kills\":2,\"deaths\":0,\"captures\":0,\"rounds_won\":0,\"team\":0,\"rounds\":0},"
      "{\"name\":\"<b>Bob</b>\",\"kills\":0,\"deaths\":2,\"captures\":0,\"rounds_won\":0,\"team\":0,\"rounds\":0},"
      "{\"name\":\"Cy\",\"kills\":0,\"deaths\":0,\"captures\":0,\"rounds_won\":0,\"team\":0,\"rounds\":0}],"
      "\"winner\":\"Ann\",\"winnerScore\":\"2 kills\",\"thumb\":{\"columns\":10,\"rows\":10,"
      "\"cells\":\"ffcffcffcffcffcffcffcffcffcffc\"},\"whole\":true,\"ended\":\"minutes\"}";
  const std::string newerLine =
      "{\"file\":\"" + kNewer + "\",\"size\":" + std::to_string(newer.size() - 5) +
      ",\"id\":\"match-2\",\"map\":\"Dune\",\"mode\":\"capture-the-flag\",\"start\":\"2027-01-04T08:00:00Z\","
      "\"duration\":20,\"players\":[\"Dee\"],\"scores\":[{\"name\":\"Dee\",\"kills\":3,\"deaths\":1,\"captures\":2,\"rounds_won\":0,"
      "\"team\":0,\"rounds\":0}],\"winner\":null,\"thumb\":null,\"whole\":false,\"ended\":null}";
  const std::string junkLine = "{\"file\":\"" + kJunk + "\",\"size\":38,\"whole\":false,\"error\":";
  const size_t junkAt = json.find(junkLine);
  const size_t newerAt = json.find(newerLine);
  const size_t olderAt = json.find(olderLine);
  ASSERT_NE(junkAt, std::string::npos) << json;
  ASSERT_NE(newerAt, std::string::npos) << json;
  ASSERT_NE(olderAt, std::string::npos) << json;
  EXPECT_LT(junkAt, newerAt);
  EXPECT_LT(newerAt, olderAt);
  EXPECT_EQ(json.find("notes.txt"), std::string::npos) << json;
  EXPECT_EQ(json.find(".part"), std::string::npos) << json;
  EXPECT_EQ(json.rfind("{\"replays\":[{", 0), 0u) << json;
}

// Each listed match names its winner by its mode's measure: kills in Death
// match, rounds won in Last Man Standing, the team's kills in Team Death
// Match and its captures in Capture the flag; nobody when the best are level
// or nobody scored.
TEST(ReplayListing, NamesEachMatchsWinnerByItsModesMeasure) {
  const struct {
    int64_t mode;
    std::string winner;
  } cases[] = {
      {1, "\"winner\":\"Bo\",\"winnerScore\":\"3 kills\""},
      {2, "\"winner\":\"Cy\",\"winnerScore\":\"2 rounds won\""},
      {3, "\"winner\":\"Red\",\"winnerScore\":\"4 kills\""},  // Ann 2 and Cy 2 against Bo's 3
      {4, "\"winner\":\"Blue\",\"winnerScore\":\"1 capture\""},
      {5, "\"winner\":\"Red\",\"winnerScore\":\"4 kills\""},  // played like the team modes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ReplayMaker maker("match-" + std::to_string(c.mode), "Arena", "", 1799010000000, c.mode);
    maker.join(10, 1, "Ann", 1).join(10, 2, "Bo", 2).join(10, 3, "Cy", 1);
    maker.score(20, 1, 2, 0).score(20, 2, 3, 0, 1).score(20, 3, 2, 0);
    maker.round(30, 3, "Cy", 1).round(40, 3, "Cy", 1).round(50, 1, "Ann", 1);
    Folder folder;
    folder.directory.write(kOlder, maker.end(60, 0).block().bytes());
    replay::ReplayCatalog catalog(folder.path());
    const std::string json = catalog.listJson();
    EXPECT_NE(json.find(c.winner), std::string::npos) << json;
    EXPECT_NE(json.find("{\"name\":\"Bo\",\"kills\":3,\"deaths\":0,\"captures\":1,\"rounds_won\":0,\"team\":2,\"rounds\":0}"),
              std::string::npos)
        << json;
  }
  // Level at the top: no winner.
  ReplayMaker level("match-level", "Arena", "", 1799010000000, 1);
  level.join(10, 1, "Ann").join(10, 2, "Bo").score(20, 1, 2, 0).score(20, 2, 2, 1);
  Folder folder;
  folder.directory.write(kOlder, level.end(60, 0).block().bytes());
  replay::ReplayCatalog catalog(folder.path());
  EXPECT_NE(catalog.listJson().find("\"winner\":null"), std::string::npos) << catalog.listJson();
}

TEST(ReplayListing, ReadsOnlyTheFilesThatChangedAndForgetsTheRemovedOnes) {
  Folder folder;
  const std::string whole = wholeMatch().bytes();
  folder.directory.write(kOlder, whole);
  folder.directory.write(kNewer, whole);
  replay::ReplayCatalog catalog(folder.path());
  catalog.listJson();
  EXPECT_EQ(catalog.filesRead(), 2);
  catalog.listJson();
  EXPECT_EQ(catalog.filesRead(), 2);
  // The file being recorded grows by a block: read again, and alone. The
  // listing keeps 100 bytes of a name, however long the file's is.
  const std::string grown = ReplayMaker(wholeMatch()).join(9500, 3, "Late" + std::string(1 << 20, 'x')).block().bytes();
  folder.directory.write(kNewer, grown);
  const std::string json = catalog.listJson();
  EXPECT_EQ(catalog.filesRead(), 3);
  EXPECT_NE(json.find("\"Late" + std::string(96, 'x') + "\""), std::string::npos) << json.substr(0, 2000);
  EXPECT_LT(json.size(), 2000u);
  std::filesystem::remove(folder.directory.file(kNewer));
  EXPECT_EQ(catalog.listJson().find(kNewer), std::string::npos);
  EXPECT_EQ(catalog.filesRead(), 3);
}

// All of an answer: its body, or its stream drained piece by piece.
std::string bodyOf(HttpAnswer& answer, size_t* pieces = nullptr) {
  if (!answer.stream) return answer.body;
  std::string body;
  std::string piece;
  for (size_t count = 0; answer.stream(piece); ++count) {
    if (piece.empty()) {
      if (pieces != nullptr) *pieces = count;
      return body;
    }
    body += piece;
  }
  return body + "<cut>";
}

TEST(ReplayRoutes, ServeAFileAsStoredAndItsEventsAsTheReadersLines) {
  Folder folder;
  ReplayMaker maker = wholeMatch();
  // Enough moves for the events to leave in several pieces.
  for (int64_t t = 10000; t < 40000; t += 10) maker.move(t, 1, 1000 + t % 7000, 2000, static_cast<int64_t>(t % 360));
  const std::string bytes = maker.block().bytes();
  folder.directory.write(kOlder, bytes);
  ReplayRoutes routes(folder.path());

  HttpAnswer raw = routes.file(kOlder);
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.contentType, "application/octet-stream");
  EXPECT_EQ(raw.bodySize, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(bodyOf(raw) == bytes);

  const replay::ReplayFile file = replay::readReplay(bytes);
  ASSERT_TRUE(file.whole);
  std::string expected = replay::headerJson(file.header) + "\n";
  for (const replay::Record& record : file.records) expected += replay::recordJson(record) + "\n";
  HttpAnswer events = routes.file(kOlder + "/events");
  EXPECT_EQ(events.status, 200);
  size_t pieces = 0;
  const std::string lines = bodyOf(events, &pieces);
  EXPECT_EQ(lines, expected);
  EXPECT_GT(pieces, 2u);
  // The header's map as /map.json gives it: the file's 10 x 10 cells,
  // without the grid's blocked margin.
  std::string cells;
  for (int row = 0; row < 10; ++row) cells += "ffc";
  EXPECT_NE(lines.find(",\"columns\":10,\"rows\":10,\"cells\":\"" + cells + "\"}\n"), std::string::npos)
      << lines.substr(0, 300);
  EXPECT_NE(lines.find("{\"t\":1000,\"type\":\"chat\",\"slot\":2,\"name\":\"<b>Bob</b>\",\"line\":\"gg \\ufffd\"}\n"),
            std::string::npos);

  // A file cut inside a block: the events of the whole blocks before it.
  folder.directory.write(kNewer, bytes.substr(0, bytes.size() - 100));
  HttpAnswer cut = routes.file(kNewer + "/events");
  const std::string cutLines = bodyOf(cut);
  EXPECT_EQ(cutLines.rfind(replay::headerJson(file.header), 0), 0u);
  EXPECT_NE(cutLines.find("\"type\":\"end\""), std::string::npos);
  EXPECT_EQ(cutLines.find("\"t\":10000,"), std::string::npos);
}

TEST(ReplayRoutes, ServeNothingButReplaysUnderTheirOwnNames) {
  Folder folder;
  const std::string whole = wholeMatch().bytes();
  folder.directory.write(kOlder, whole);
  folder.directory.write("config.dat", "secret");
  folder.directory.write(kJunk, "not a replay at all");
  // A name of the pattern that is a link to another file of the server's,
  // or a folder, or a pipe that would hold a reader waiting.
  const std::string linked = "20270107T000000Z_Link_" + kId + ".zrp";
  ASSERT_EQ(::symlink(folder.directory.file(kOlder).c_str(), folder.directory.file(linked).c_str()), 0);
  const std::string folderName = "20270108T000000Z_Dir_" + kId + ".zrp";
  std::filesystem::create_directory(folder.directory.file(folderName));
  const std::string pipeName = "20270109T000000Z_Pipe_" + kId + ".zrp";
  ASSERT_EQ(::mkfifo(folder.directory.file(pipeName).c_str(), 0600), 0);
  ReplayRoutes routes(folder.path());
  const struct {
    std::string rest;
    int status;
  } cases[] = {
      {"config.dat", 404},
      {"../" + folder.path().substr(folder.path().rfind('/') + 1) + "/" + kOlder, 404},
      {kOlder + "/../config.dat", 404},
      {"20270103T210300Z_Gone_" + kId + ".zrp", 404},
      {"20270103T210300Z_Gone_" + kId + ".zrp/events", 404},
      {kJunk, 422},
      {kJunk + "/events", 422},
      {linked, 422},
      {linked + "/events", 422},
      {folderName, 422},
      {pipeName, 422},
      {pipeName + "/events", 422},
  };
  for (const auto& c : cases) {
    HttpAnswer answer = routes.file(c.rest);
    EXPECT_EQ(answer.status, c.status) << c.rest;
    EXPECT_FALSE(answer.stream) << c.rest;
    EXPECT_EQ(answer.body.find("secret"), std::string::npos) << c.rest;
  }
  HttpAnswer good = routes.file(kOlder);
  EXPECT_TRUE(bodyOf(good) == whole);
}

TEST(ReplayRoutes, DecodeTwoFilesAtOnceAndRefuseAThirdUntilOneIsDone) {
  Folder folder;
  folder.directory.write(kOlder, wholeMatch().bytes());
  ReplayRoutes routes(folder.path());
  auto first = std::make_unique<HttpAnswer>(routes.file(kOlder + "/events"));
  HttpAnswer second = routes.file(kOlder + "/events");
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second.status, 200);
  // A download is no decode.
  EXPECT_EQ(routes.file(kOlder).status, 200);
  const HttpAnswer third = routes.file(kOlder + "/events");
  EXPECT_EQ(third.status, 503);
  EXPECT_FALSE(third.stream);
  // The first answer is done with (sent, or its connection ended).
  first.reset();
  // Refusals of files that are no replays hand their decode back at once.
  folder.directory.write(kJunk, "not a replay at all");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(routes.file(kJunk + "/events").status, 422);
  HttpAnswer again = routes.file(kOlder + "/events");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(routes.file(kOlder + "/events").status, 503);
}

}  // namespace
}  // namespace zindle::testing
