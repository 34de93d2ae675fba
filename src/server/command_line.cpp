/*
 * Turns the program's arguments, with the environment variables taken beforehand by
 * processEnvironment, into one CommandLine. Settings from the environment go in first, then the
 * arguments are read from left to right, and last come the defaults that depend on both. Failures
 * are reported through the result's error text: the first bad argument ends the parse, and the
 * fields then hold whatever was read up to there, so a caller has to look at the error before
 * using anything else. The small parsers at the top check length and digits before they convert,
 * which keeps the conversion from throwing.
 */
#include "server/command_line.h"

#include <algorithm>
#include <cstdlib>

#include "history/stats_store.h"
#include "storage/setting_overrides.h"

namespace zindle {

const char* const kDefaultVersionToken =
    "ZindleProtocol-3000:q7Rm2Kx9Lp4Vn8Tw3Hc6Jd1Fs5Gb0Ya7Ue2Oi9Pk4Ml6Nz8Xr3Qv1Wt5Sy0Ed7Ah2Bf9Cg4Dj6Ik8Lo3Mu1Np";
const char* const kDefaultVersionHost = "";

namespace {

bool isUsableToken(const std::string& token) {
  if (token.empty()) return false;
  // Printable ASCII runs from the space (0x20) to "~" (0x7E). A byte above 0x7F is refused whether
  // char is signed or not: as a negative number it fails the first test, as a large one the
  // second.
  for (char c : token) {
    // "$" ends a message and "," separates fields, so neither can be part of
    // the token a client sends.
    if (c < 0x20 || c > 0x7E || c == '$' || c == ',') return false;
  }
  return true;
}

// [ADDRESS:]PORT; the address itself is checked when the server binds it.
bool parseStatusOption(const std::string& value, CommandLine& result) {
  const size_t colon = value.rfind(':');
  const std::string port = colon == std::string::npos ? value : value.substr(colon + 1);
  if (colon != std::string::npos) result.statusAddress = value.substr(0, colon);
  // The digit test also keeps out a sign or a leading space, both of which stoll would accept.
  // Five digits cannot overflow it: 99999 converts and then fails the range test.
  if (result.statusAddress.empty() || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // Stored before the range is tested, so after a false return statusPort may hold a refused
  // number. The caller gives up with an error in that case.
  result.statusPort = std::stoll(port);
  return result.statusPort >= 1 && result.statusPort <= 65535;
}

// A whole number from 0 up, of at most nine digits, so that any of them
// fits where it goes.
bool parseCount(const std::string& value, int64_t& count) {
  // 999999999, the largest value let through, fits even a 32-bit int. Leading zeros count as
  // digits: "000000012" is 12, while ten digits are refused whatever their value. count is left
  // untouched on refusal.
  if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) return false;
  count = std::stoll(value);
  return true;
}

// A port from 1 to 65535, or 0 where off is allowed.
bool parsePort(const std::string& value, bool zeroAllowed, int64_t& port) {
  // An empty or non-numeric value leaves port as it was, but one out of range, such as 70000, is
  // stored before false is returned.
  if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoll(value);
  return (zeroAllowed || port >= 1) && port <= 65535;
}

// --KEY=VALUE for a setting of the files (see setting_overrides.h): false
// when the option names none; a value the file's rules refuse is the
// command line's error.
bool parseSettingOption(const std::string& argument, CommandLine& result) {
  // There are three outcomes: false for an option that is no setting, true with result.error set
  // for one that is refused, and true with no error once the setting is stored. A caller must
  // therefore look at the error after true as well.
  const size_t equals = argument.find('=');
  // Without a "=" equals is npos, and substr then takes the whole argument, so the name can be
  // looked up either way.
  const std::string name = argument.substr(0, equals);
  const std::optional<std::string> key = settingKeyOfOption(name);
  if (!key) {
    // The file's own spelling, "_" for "-", is the likeliest slip.
    std::string dashed = name;
    // "--max_players=8" becomes "--max-players" here. If that names a setting, the error suggests
    // it; a name with no "_" comes out unchanged and is left to the caller as unknown.
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    if (dashed == name || !settingKeyOfOption(dashed)) return false;
    result.error = "Unknown option: " + argument + " (an option writes \"-\" for \"_\": " + dashed + "=)";
    return true;
  }
  // Tested only once the name is known, so a misspelt option without a value is reported as
  // unknown and not as lacking a value.
  if (equals == std::string::npos) {
    result.error = "The option " + name + " takes a value: " + name + "=VALUE.";
    return true;
  }
  // Split at the first "=", so the value may hold more of them: "--motd=a=b" gives "a=b".
  const std::string value = argument.substr(equals + 1);
  const std::string refusal = settingRefusal(*key, value);
  if (!refusal.empty()) {
    result.error = name + ": " + refusal + ".";
    return true;
  }
  // The option's name goes along as the source, which the check's report shows after the value.
  // The closing true marks a setting from the command line; those from the environment carry
  // false.
  result.settings.push_back({*key, value, name, true});
  return true;
}

// The setting a variable of the environment names.
std::optional<std::string> settingKeyOfVariable(const std::string& variable) {
  for (const auto& [name, key] : settingVariables()) {
    if (name == variable) return key;
  }
  return std::nullopt;
}

}  // namespace

// Values are gathered here without being checked. Settings are kept under the variable's name, and
// parseCommandLine finds the key for it again.
Environment processEnvironment() {
  Environment environment;
  // Set but empty reads as unset: "AGONES_SDK_HTTP_PORT= zindle-server" turns the client off.
  const char* port = std::getenv("AGONES_SDK_HTTP_PORT");
  if (port != nullptr && *port != '\0') environment.agonesSdkHttpPort = port;
  // Likewise for a setting: "-e ZINDLE_NAME=" leaves the file's name.
  for (const auto& [variable, key] : settingVariables()) {
    const char* value = std::getenv(variable.c_str());
    if (value != nullptr && *value != '\0') environment.settings.emplace_back(variable, value);
  }
  return environment;
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments, const Environment& environment) {
  CommandLine result;
  // These go in ahead of the options because a later entry for the same setting wins. A refused
  // value is no error here, unlike an option's: checkTheFiles, for one, reports it as a finding. A
  // variable that names no setting is skipped.
  for (const auto& [variable, value] : environment.settings) {
    if (const std::optional<std::string> key = settingKeyOfVariable(variable)) {
      result.settings.push_back({*key, value, variable, false});
    }
  }
  // Whether an option was given cannot be told from its value: "--matches=0" asks for no limit,
  // and must not be taken for an absent option when the Agones defaults are filled in at the end.
  bool agonesGiven = false;
  bool matchesGiven = false;
  bool exitWhenEmptyGiven = false;
  for (const std::string& argument : arguments) {
    // "-h" is the one short option: read as a path, it would start a server
    // on a configuration file of that name.
    if (argument.rfind("--", 0) != 0 && argument != "-h") {
      // Anything else without a leading "--" is a path, even an empty string or a word with a
      // single dash. Paths may stand between options; only their order among themselves counts.
      result.paths.push_back(argument);
      continue;
    }
    if (argument == "--help" || argument == "-h") {
      // Only noted, and the parse goes on, so a bad argument after this one still sets the error.
      result.help = true;
    } else if (argument == "--version") {
      result.version = true;
    } else if (argument.rfind("--control=", 0) == 0) {
      // The number given to substr is the length of the prefix tested above, here ten characters,
      // and the two must change together in each of these branches. An empty value is kept, and
      // means no control socket.
      result.controlPath = argument.substr(10);
    } else if (argument.rfind("--status=", 0) == 0) {
      if (!parseStatusOption(argument.substr(9), result)) {
        result.error = "The status option takes [ADDRESS:]PORT, an IPv4 address and a port from 1 to 65535.";
        return result;
      }
    } else if (argument.rfind("--seed-from=", 0) == 0) {
      result.seedFrom = argument.substr(12);
      if (result.seedFrom.empty()) {
        result.error = "The seed option takes the folder to copy the files from.";
        return result;
      }
    } else if (argument.rfind("--agones=", 0) == 0) {
      // Set even for "--agones=0", which is how the option turns off a sidecar port that the
      // environment names.
      agonesGiven = true;
      if (!parsePort(argument.substr(9), true, result.agonesPort)) {
        result.error = "The agones option takes the sidecar's port, from 1 to 65535, or 0 for off.";
        return result;
      }
    } else if (argument.rfind("--port=", 0) == 0) {
      // Zero is refused because a port of 0 in the result stands for "not given". checkTheFiles
      // adds this port after the other settings, so it wins over an earlier one for the same line.
      if (!parsePort(argument.substr(7), false, result.port)) {
        result.error = "The port option takes a port from 1 to 65535.";
        return result;
      }
    } else if (argument.rfind("--stats=", 0) == 0) {
      result.stats = argument.substr(8);
      StatsTarget target;
      // The target is parsed only to find mistakes early and is then discarded; result.stats keeps
      // the text. A value starting with "@" names a file, so it is not parsed here.
      if (result.stats.rfind("@", 0) != 0 && !parseStatsTarget(result.stats, target, result.error)) return result;
    } else if (argument.rfind("--replays=", 0) == 0) {
      result.replays = argument.substr(10);
      // Empty is how "off" is stored two steps below, so an empty value is an error and does not
      // quietly turn recording off. A folder really called off can be given as "./off".
      if (result.replays.empty()) {
        result.error = "The replays option takes a folder, or off.";
        return result;
      }
      if (result.replays == "off") result.replays.clear();
    } else if (argument.rfind("--replays-keep=", 0) == 0) {
      if (!parseCount(argument.substr(15), result.replaysKeep) || result.replaysKeep < 1) {
        result.error = "The number of replays to keep must be a whole number from 1 up.";
        return result;
      }
    } else if (argument.rfind("--replays-max-mb=", 0) == 0) {
      // parseCount accepts 0, hence the second test. Its nine digits also leave room for the
      // conversion to bytes: 999999999 megabytes are about 10^15 bytes, well within an int64_t.
      if (!parseCount(argument.substr(17), result.replaysMaxMb) || result.replaysMaxMb < 1) {
        result.error = "The replays' disk bound must be a whole number of megabytes from 1 up.";
        return result;
      }
    } else if (argument.rfind("--log-format=", 0) == 0) {
      const std::string format = argument.substr(13);
      if (format != "classic" && format != "json") {
        result.error = "The log format is classic or json.";
        return result;
      }
      result.jsonLog = format == "json";
    } else if (argument.rfind("--log-file=", 0) == 0) {
      const std::string path = argument.substr(11);
      if (path.empty()) {
        result.error = "The log file option takes a path, or off.";
        return result;
      }
      // "./off" names a file called off.
      result.logFile = path == "off" ? std::string() : path;
    } else if (argument.rfind("--server-id=", 0) == 0) {
      result.serverId = argument.substr(12);
    } else if (argument.rfind("--password-file=", 0) == 0) {
      result.passwordFile = argument.substr(16);
      if (result.passwordFile.empty()) {
        result.error = "The password file option takes the file holding the remote console password.";
        return result;
      }
    } else if (argument == "--check") {
      result.check = true;
    } else if (argument.rfind("--version-host=", 0) == 0) {
      result.versionHost = argument.substr(15);
    } else if (argument.rfind("--version-token=", 0) == 0) {
      result.versionToken = argument.substr(16);
      if (!isUsableToken(result.versionToken)) {
        result.error = "The version token must be printable ASCII characters without \"$\" or \",\".";
        return result;
      }
    } else if (argument.rfind("--max-per-address=", 0) == 0) {
      if (!parseCount(argument.substr(18), result.maxPerAddress)) {
        result.error = "The connection limit per address must be a whole number from 0 up.";
        return result;
      }
    } else if (argument.rfind("--send-interval=", 0) == 0) {
      // The message spells out the limit, as the usage text does, so both have to follow a change
      // of kMaxSendIntervalMs.
      if (!parseCount(argument.substr(16), result.sendIntervalMs) || result.sendIntervalMs > kMaxSendIntervalMs) {
        result.error = "The send interval must be a whole number of milliseconds from 0 to 1000.";
        return result;
      }
    } else if (argument.rfind("--matches=", 0) == 0) {
      matchesGiven = true;
      if (!parseCount(argument.substr(10), result.matches)) {
        result.error = "The number of matches must be a whole number from 0 up.";
        return result;
      }
    } else if (argument.rfind("--exit-when-empty=", 0) == 0) {
      exitWhenEmptyGiven = true;
      if (!parseCount(argument.substr(18), result.exitWhenEmptySeconds)) {
        result.error = "The time to end an emptied server must be a whole number of seconds from 0 up.";
        return result;
      }
    } else if (!parseSettingOption(argument, result)) {
      // Settings are tried last, so an option with a branch of its own above, such as --port,
      // never reaches them.
      result.error = "Unknown option: " + argument;
      return result;
    } else if (!result.error.empty()) {
      // The argument did name a setting, or nearly did, and parseSettingOption has already written
      // the more exact error.
      return result;
    }
  }
  if (result.paths.size() > 4) result.paths.resize(4);
  // The variable is not even parsed when --agones was given, so a bad value in it does no harm
  // then. Zero is refused here, unlike in the option. This error does not return at once; the
  // defaults below may still be filled in.
  if (!agonesGiven && environment.agonesSdkHttpPort &&
      !parsePort(*environment.agonesSdkHttpPort, false, result.agonesPort)) {
    result.error = "AGONES_SDK_HTTP_PORT must be a port from 1 to 65535.";
  }
  // An allocated GameServer ends its own life, so that the fleet makes a
  // fresh one: after its match, or when nobody came.
  if (result.agonesPort != 0) {
    // Applies whether the port came from the option or the variable. With "--agones=9000
    // --matches=3" the three matches stay and only the time to end an emptied server takes the
    // Agones default.
    if (!matchesGiven) result.matches = kAgonesMatches;
    if (!exitWhenEmptyGiven) result.exitWhenEmptySeconds = kAgonesExitWhenEmptySeconds;
  }
  return result;
}

// Nothing means the LOG path decides, while an empty string means no log file. The caller must
// keep the two apart, as checkTheFiles does with value_or. An explicit --log-file wins over the
// JSON format in whichever order they were given.
std::optional<std::string> logFileFromOptions(const CommandLine& commandLine) {
  if (commandLine.logFile) return commandLine.logFile;
  if (commandLine.jsonLog) return std::string();
  return std::nullopt;
}

// The defaults are written out as plain text, so a change to one, such as kAgonesMatches or
// kAgonesExitWhenEmptySeconds, has to be repeated here.
std::string usageText() {
  // README.md and docs/REFERENCE.md show these lines, tested to be the same.
  return "Usage: zindle-server [--version-host=HOST[:PORT]] [--version-token=TOKEN] [--control=PATH] [--check]\n"
         "                     [--max-per-address=N] [--status=[ADDRESS:]PORT] [--exit-when-empty=SECONDS]\n"
         "                     [--matches=N] [--seed-from=DIR] [--agones=PORT] [--port=N] [--stats=WHERE]\n"
         "                     [--server-id=NAME] [--replays=DIR] [--replays-keep=N] [--replays-max-mb=M]\n"
         "                     [--password-file=PATH] [--send-interval=MS] [--log-format=classic|json]\n"
         "                     [--log-file=PATH|off] [-h | --help] [--version] [--SETTING=VALUE]...\n"
         "                     [CONFIG [MAPLIST [LOG [BANS]]]]\n"
         "\n"
         "  CONFIG   configuration file (default config.dat)\n"
         "  MAPLIST  map list (default maps.list)\n"
         "  LOG      log file (default server.log)\n"
         "  BANS     ban list, read at start-up and appended to by \"ban\" (default bans.dat)\n"
         "Given paths replace all four defaults; a path not given is empty, except that\n"
         "the ban list is then bans.dat.\n"
         "\n"
         "  --version-host=HOST[:PORT]  web server of the hourly version check (default: none, no check)\n"
         "  --version-token=TOKEN       handshake token clients must present\n"
         "  --control=PATH              operator's control socket (default zindle.sock; empty: none)\n"
         "  --status=[ADDRESS:]PORT     serve /metrics, /status.json and a live page over HTTP\n"
         "                              (default: off; ADDRESS defaults to 127.0.0.1)\n"
         "  --agones=PORT               tell the Agones sidecar at localhost:PORT the server's lifecycle\n"
         "                              (default: AGONES_SDK_HTTP_PORT when set, else off; 0: off)\n"
         "  --stats=WHERE               keep every match: sqlite:PATH (default sqlite:stats.db),\n"
         "                              postgresql://..., @FILE holding one of them, or off\n"
         "  --server-id=NAME            the server's name in the match history (default: the\n"
         "                              configured server name, then \":\" and the port)\n"
         "  --replays=DIR               record every match into DIR (default replays; off: none)\n"
         "  --replays-keep=N            replays kept, the oldest removed first (default 200)\n"
         "  --replays-max-mb=M          megabytes the replays may take (default 1024), a\n"
         "                              match at most a quarter of them\n"
         "  --log-format=classic|json   the console's log: dated lines (default), or one JSON object\n"
         "                              a line for a log collector\n"
         "  --log-file=PATH|off         the log file instead of LOG; off: none (default: LOG, or\n"
         "                              none with --log-format=json)\n"
         "  --password-file=PATH        the remote console password is PATH's first line, not line\n"
         "                              13 of CONFIG (an empty or the example's password refuses\n"
         "                              every remote command)\n"
         "  --check                     check the files, ports and sockets as start-up would, start\n"
         "                              nothing\n"
         "  --seed-from=DIR             when the working folder is empty at start-up, copy DIR's\n"
         "                              regular files into it first (default: never)\n"
         "  --port=N                    the game port (TCP and UDP), 1 to 65535, instead of the\n"
         "                              configuration's\n"
         "  -h, --help                  print this text\n"
         "  --version                   print the protocol's version and the build's own\n"
         "  --max-per-address=N         connections at a time from one address, 127.0.0.1 excepted\n"
         "                              (default 4, 0: no limit), and new ones N a second after 2N\n"
         "  --exit-when-empty=SECONDS   once players have come and gone, or the server was allocated,\n"
         "                              end (exit 0) after SECONDS with nobody (default 0: never;\n"
         "                              under Agones 300)\n"
         "  --matches=N                 end (exit 0) at the end of the Nth match somebody played\n"
         "                              (default 0: never; under Agones 1)\n"
         "  --SETTING=VALUE             a line of the configuration but the password (--name=,\n"
         "                              --motd=, --mode=, --max-players=, ...) or a key of zindle.conf\n"
         "                              (--fairplay.max-speed=, ...); also ZINDLE_SETTING in the\n"
         "                              environment (ZINDLE_MAX_PLAYERS); an option wins over the\n"
         "                              environment, which wins over the files\n"
         "  --send-interval=MS          send what MS milliseconds made together, each player's\n"
         "                              datagrams packed to at most 1200 bytes (default 16, the\n"
         "                              main loop's pass; 0: each message at once; at most 1000)\n";
}

}  // namespace zindle
