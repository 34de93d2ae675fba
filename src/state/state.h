// The records of the running server: settings, run-time state, the player
// table, the team tables, the map objects and the cell grid. Plain records
// with fixed bounds; the operations on them live in player_table.h and the
// owner of them all is Server (server.h).
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/transport.h"
#include "state/bans.h"

namespace zindle {

constexpr int64_t kMaxPlayerSlots = 100;   // slots 1..100; slot 0 is no player
constexpr int64_t kMapObjectRows = 257;    // rows 0..256
constexpr int64_t kMaxMaps = 50;           // mapList entries 1..50
constexpr int64_t kTeamRows = 11;          // teams 0..10
constexpr int64_t kTeamBaseRows = 5;       // teams 0..4
constexpr int64_t kTeamCount = 4;          // the teams that play: 1..4
constexpr int64_t kMaxMapSide = 4095;      // highest usable width or height

struct ServerSettings {
  Text serverName = U"Unnamed Zindle Server";
  Text motd;
  int64_t gameMode = 1;
  int64_t echo = 1;
  int64_t port = 6789;
  int64_t maxPlayers = 8;  // always 1..100 once read
  int64_t fragsTillMapChange = 10;
  int64_t timeTillMapChange = 1800000;  // minutes
  int64_t sounds = 0;
  int64_t cheats = 0;
  int64_t logging = 1;
  int64_t mapSending = 1;
  Text password;
  int64_t announceCamping = 1;
  int64_t campingInterval = 20000;  // ms
  int64_t campingDistance = 5000;   // thousandths of a cell
  int64_t announceToServerList = 0;
};

// What says whether a file may have changed since it was last read.
struct FileStamp {
  bool exists = false;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  bool operator==(const FileStamp&) const = default;
};

// The fingerprint of the map file last hashed, with its stamp, when the
// server first saw that stamp and when the kept digest was made (both by the
// server's clock).
struct MapFingerprintCache {
  std::string path;
  FileStamp stamp;
  int64_t firstSeenMs = 0;
  int64_t hashedAtMs = 0;
  Text fingerprint;
  // The file is looked at once a pass at most: the path and pass of the
  // last look, and what it gave.
  std::string lookedAtPath;
  int64_t lookedInPass = -1;
  Text lookedFingerprint;
};

// A setting given by an option or an environment variable rather than by
// the files: the setting's key ("mode", "fairplay.max_speed"), its value as
// given, and where it was given ("--mode", "ZINDLE_MODE"). An option wins
// over a variable, and both over the files.
struct SettingOverride {
  std::string key;
  std::string value;
  std::string source;
  bool fromOption = false;
};

struct ServerState {
  std::string configPath = "config.dat";
  std::string mapListPath = "maps.list";
  std::string logPath = "server.log";
  std::string banListPath = "bans.dat";
  int64_t startTime = 0;
  int64_t recountTime = 0;  // -1: the periodic recount is off for good
  int64_t logReopenTime = 0;
  int64_t versionCheckTime = 0;
  int64_t mapStartTime = 0;
  Text serverVersion = U"3000";
  Text versionToken;             // set from the launch options
  std::string versionServerHost;  // host or host:port; empty: no check
  int64_t portFromCommandLine = 0;  // --port, which replaces the configuration's; 0: none
  // The other options and the variables that give settings, in the order
  // given; put in force over config.dat at start-up and over zindle.conf at
  // each reading of it.
  std::vector<SettingOverride> settingOverrides;
  // --log-file (or --log-format=json), which replaces logPath; empty: no
  // file. Unset: logPath as the paths give it.
  std::optional<std::string> logPathFromCommandLine;
  // --send-interval: how often what the transport holds back is sent
  // (Transport::sendHeldMessages); 0: it holds nothing, each message leaves
  // at once. The command line's default is the pass, 16 ms; a server made
  // without one (the unit tests') sends at once.
  int64_t sendIntervalMs = 0;
  bool versionCheckOffLogged = false;  // "Version check off" is said once
  Text currentMap = U"map";
  Text mapTitle;
  int64_t mapWidth = 0;
  int64_t mapHeight = 0;
  int64_t mapObjectCount = 0;
  Text mapFingerprint;
  MapFingerprintCache fingerprintCache;
  std::array<Text, kMaxMaps + 1> mapList{};
  int64_t mapCount = 1;
  int64_t mapListPosition = 1;
  // --matches: the server ends at the end of the matchLimit-th match that
  // somebody played, ended by rotation (0: never). A match the operator's
  // "map" ends, or one nobody joined, is not counted.
  int64_t matchLimit = 0;
  int64_t matchesPlayed = 0;
  bool matchHadPlayer = false;  // somebody joined the map in play
  // Unbounded on purpose: a ban must never fail to take effect.
  std::vector<Text> banList{Text()};  // entry 0 unused
  int64_t banCount = 0;
  // Timed bans, bans kept across re-reads and the fleet's (state/bans.h).
  BanState bans;
  int64_t joinedCount = 0;
  int64_t teamCount = kTeamCount;
  int64_t roundState = 0;  // 0 to be started, 2 running, 1 decided
  int64_t roundOver = 0;
  int64_t roundEndTime = 0;
  int64_t flagX = 0;
  int64_t flagY = 0;
  int64_t flagCarrier = 0;
  Text lastDeathText;
  ConnectionId eventConnection = 0;
  int64_t senderSlot = 0;
  int64_t lastConnectSlot = 0;
  // Counts the main loop's passes: what is answered once a pass is marked with it.
  int64_t passNumber = 0;
  Text receivedText;
  Text commandLine;
};

struct PlayerSlot {
  int32_t hitImmuneTicks = 0;
  int32_t hitImmune = 0;
  float moveScalar = 0.0f;
  int64_t campCheckTime = 0;
  float campX = 0.0f;
  float campY = 0.0f;
  float x = 0.0f;
  float y = 0.0f;
  int32_t lifeState = 0;
  ConnectionId tcpConnection = 0;
  int32_t weapon = 0;
  int32_t team = 0;
  int32_t joined = 0;
  int64_t connectTime = 0;
  int32_t moveState = 0;
  int32_t shotState = 0;
  int32_t health = 0;
  int32_t aimAngle = 0;
  ConnectionId connection = 0;
  Text name;
  int32_t kills = 0;
  int32_t wValue = 0;
  int32_t deaths = 0;
  // Deaths over the whole visit: Last Man Standing sets `deaths` back to 0
  // at each round's start, while the records (history, replays, pages)
  // keep the match's. Equal to `deaths` in every other mode.
  int32_t matchDeaths = 0;
  int64_t lastMessageTime = 0;
  int32_t flagCaptures = 0;
  int32_t roundsWon = 0;
  Text vText;
};

using PlayerTable = std::array<PlayerSlot, kMaxPlayerSlots + 1>;

// What a player that has joined but not yet been told its own slot is kept
// from: the "*connect*" notices of other players' joins. The answer to its
// "*mapok*" is the same message, so a notice that came before it would read
// as its own slot. They are held, one bit per slot, and sent once it has
// been told (or once the hold has lasted its time, for a client that never
// asks); a slot free again by then is left out.
struct JoinNotices {
  bool ownSlotTold = true;
  int64_t joinedAt = 0;
  std::bitset<kMaxPlayerSlots + 1> held;
};

struct MapObject {
  int64_t state = -1;  // 1 present, -1 absent
  int64_t x = -1;
  int64_t y = -1;
  int64_t kind = -1;     // 1 or 2 (2: a weapon)
  int64_t variant = -1;  // kind 2: weapon number 0..11
  int64_t changedAt = -1;
};

using MapObjectTable = std::array<MapObject, kMapObjectRows>;

// The cells of the current map, (mapWidth + 6) x (mapHeight + 6). The rules
// only ever ask whether a cell is free (a value of 1 or more in the map file),
// so each cell is one bit: a 4095 x 4095 map takes 2 MB. Points outside the
// grid read as blocked, so no caller can read outside it.
class MapGrid {
 public:
  MapGrid() { reset(1001, 1001); }
  void reset(int64_t columns, int64_t rows);
  int64_t columns() const { return columns_; }
  int64_t rows() const { return rows_; }
  bool isFree(int64_t x, int64_t y) const {
    if (x < 0 || y < 0 || x >= columns_ || y >= rows_) return false;
    const auto cell = static_cast<uint64_t>(y * columns_ + x);
    return (words_[cell / 64] >> (cell % 64)) & 1;
  }
  // A value of 1 or more frees the cell; anything else blocks it.
  void set(int64_t x, int64_t y, int64_t value);
  int64_t freeCellCount() const { return freeCells_; }

 private:
  int64_t freeCells_ = 0;
  int64_t columns_ = 0;
  int64_t rows_ = 0;
  std::vector<uint64_t> words_;
};

struct TeamTables {
  std::array<Text, kTeamRows> names{};
  // Per team 0..4: the base cell of the current Capture the flag round.
  struct Base {
    int64_t x = 0;
    int64_t y = 0;
  };
  std::array<Base, kTeamBaseRows> base{};
  std::array<int64_t, kTeamRows> kills{};  // never reset while the server runs ("*who*" reads it)
  // The same kills and the flag captures of the match in play alone: set
  // back to 0 by every map load, so that what the pages and the match's end
  // say of the teams is this match's.
  std::array<int64_t, kTeamRows> matchKills{};
  std::array<int64_t, kTeamRows> matchCaptures{};
};

}  // namespace zindle
