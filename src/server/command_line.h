// The command line: options of the form --name=value anywhere, and up to
// four paths (configuration, map list, log, ban list).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/state.h"

namespace zindle {

// The handshake token clients of this protocol version carry: 105 printable
// ASCII characters without "$", "," or "*". --version-token replaces it.
extern const char* const kDefaultVersionToken;
// Empty: no version check traffic unless the operator names a host.
extern const char* const kDefaultVersionHost;
// Under Agones, unless given: --matches and --exit-when-empty.
constexpr int64_t kAgonesMatches = 1;
constexpr int64_t kAgonesExitWhenEmptySeconds = 300;

struct CommandLine {
  std::vector<std::string> paths;
  std::string versionHost = kDefaultVersionHost;
  std::string versionToken = kDefaultVersionToken;
  int64_t maxPerAddress = 4;  // connections at a time from one IPv4 address; 0: no limit
  // Once players have come and gone, or the server was allocated (under
  // Agones), end after this long with nobody (so a fleet replaces a used
  // server with a fresh one); 0: never. Under Agones 300 unless given.
  int64_t exitWhenEmptySeconds = 0;
  // End at the end of the Nth match somebody played; 0: never. Under Agones
  // 1 unless given, so that an allocated server plays its match and goes.
  int64_t matches = 0;
  bool help = false;
  bool version = false;
  // The operator's control socket; empty: none.
  std::string controlPath = "zindle.sock";
  // --status=[ADDRESS:]PORT: the status pages and metrics over HTTP; port 0
  // is off (the default).
  std::string statusAddress = "127.0.0.1";
  int64_t statusPort = 0;
  // Check the files and report, start nothing.
  bool check = false;
  // --seed-from=DIR: an empty working folder is first filled with DIR's
  // files (a container's new volume gets the examples); empty: never.
  std::string seedFrom;
  // The Agones sidecar's REST port on localhost; 0: no fleet client. Set by
  // the environment Agones gives the game container, or by --agones=PORT,
  // which wins (and --agones=0 turns it off).
  int64_t agonesPort = 0;
  // --port=N: the game port instead of the configuration's (a second
  // instance on one configuration file); 0: the configuration's.
  int64_t port = 0;
  // Where the match history goes: off, sqlite:PATH, postgresql://... or
  // @FILE, a file holding one of these (so a password is not on the
  // command line).
  std::string stats = "sqlite:stats.db";
  // The server's name in the history; empty: the configured name and port.
  std::string serverId;
  // Where each match's replay is written; empty (--replays=off): none. The
  // oldest files go first once there are more than replaysKeep or they take
  // more than replaysMaxMb megabytes.
  std::string replays = "replays";
  int64_t replaysKeep = 200;
  int64_t replaysMaxMb = 1024;
  // --password-file=PATH: the remote console password is the first line of
  // PATH, not line 13 of the configuration; empty: the configuration's.
  std::string passwordFile;
  // The settings given by options (--mode=4, --fairplay.max-speed=12) and by
  // variables (ZINDLE_MODE), which win over the files: the options' values
  // are checked here, the variables' where the files are read.
  std::vector<SettingOverride> settings;
  // --log-format=json: the console's log lines as JSON objects, one a line
  // (base/server_log.h); classic, the default: the dated lines.
  bool jsonLog = false;
  // --log-file=PATH: the log file instead of the third path; off: none, so
  // that nothing grows where nobody rotates (a container's volume). Unset:
  // the third path, or none with --log-format=json, whose lines go to
  // standard output for a collector.
  std::optional<std::string> logFile;
  // --send-interval=MS: what the server sends during this long is held and
  // sent together, as few datagrams a UDP peer as it fits in and one write a
  // TCP connection; 0: each message at once. The default is the main loop's
  // pass.
  int64_t sendIntervalMs = 16;
  std::string error;  // non-empty: print it with the usage and exit with 2
};

// The longest send interval: a second is already far beyond any game's beat.
constexpr int64_t kMaxSendIntervalMs = 1000;

// What the server reads from its environment; nothing when a variable is
// unset.
struct Environment {
  std::optional<std::string> agonesSdkHttpPort;  // AGONES_SDK_HTTP_PORT
  // Each variable that names a setting (ZINDLE_MAX_PLAYERS, ...), with its
  // value, when set.
  std::vector<std::pair<std::string, std::string>> settings{};
};
Environment processEnvironment();

CommandLine parseCommandLine(const std::vector<std::string>& arguments, const Environment& environment = {});
// The log file the options name instead of the third path: a path, or empty
// for none; nothing when they leave it to the paths.
std::optional<std::string> logFileFromOptions(const CommandLine& commandLine);
std::string usageText();

}  // namespace zindle
