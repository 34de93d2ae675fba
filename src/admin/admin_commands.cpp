#include "admin/admin_commands.h"

#include <algorithm>

#include "admin/command.h"
#include "admin/kick_and_ban.h"
#include "admin/remote_console.h"
#include "base/numbers.h"
#include "game/map_rotation.h"
#include "net/send.h"
#include "referee/referee.h"
#include "state/player_table.h"
#include "storage/map_files.h"

namespace zindle {

namespace {

// The text up to and including the next blank, read as a number and dropped
// from the front. Without a blank the field is empty and nothing is dropped,
// so the last field of a line gets everything that is left.
int64_t takeField(Text& rest) {
  const size_t blank = rest.find(U' ');
  if (blank == Text::npos) return parseInteger(TextView());
  const int64_t value = parseInteger(TextView(rest).substr(0, blank + 1));
  rest.erase(0, blank + 1);
  return value;
}

void runWho(Command& command) {
  Server& server = command.server;
  countJoinedPlayers(server);
  Text answer = U"Currently online: ";
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.slot(slot);
    if (player.joined == 1) answer += U" | ID " + formatInteger(slot) + U" " + player.name + U" ";
  }
  command.reply(answer);
}

void runCurrentMap(Command& command) { command.reply(U"Current map: " + command.server.state.currentMap); }

void runSay(Command& command) {
  command.reply(U"Sending " + command.argument);
  broadcastTcp(command.server, U"*smsg* Server owner " + escapedOperatorText(command.argument));
}

void runUptime(Command& command) {
  Server& server = command.server;
  const int64_t minutes = (server.elapsedMs() - server.state.startTime) / 60000;
  command.reply(U"The server has been up For " + formatInteger(minutes) + U" minutes");
}

void runExit(Command& command) {
  // Closing the log first puts every line written so far into the file; the
  // main loop then ends the process through teardown.
  command.server.log.close();
  command.server.exitRequested = true;
}

void runRename(Command& command) {
  Server& server = command.server;
  Text rest = command.argument;
  const int64_t slot = takeField(rest);
  if (slot < 0 || slot > server.settings.maxPlayers) return;
  PlayerSlot& player = server.slot(slot);
  const Text oldName = player.name;
  command.reply(U"Changing name of " + oldName);
  // Stored safe to send: the name goes out in many messages from now on.
  const Text newName = escapedOperatorText(rest);
  player.name = newName;
  command.reply(U"Name changed to " + newName);
  broadcastTcp(server, U"*smsg*" + oldName + U" has been renamed to " + newName + U" By the server owner");
}

// Map files live in the working directory: a name must not lead elsewhere,
// nor stop the file name early.
bool isPlainMapName(const Text& name) {
  return name.find_first_of(std::u32string_view(U"/\\\0", 3)) == Text::npos;
}

void runMap(Command& command) {
  const Text& name = command.argument;
  // The map is read whole before anything is sent or reset, and what was
  // read is what goes in play: a refused map leaves players, map and
  // objects as they were.
  LoadedMap map;
  const MapUsability usability = isPlainMapName(name) ? readMap(name, map) : MapUsability::missing;
  // A name that names no map file keeps the answer operators know; a file
  // that is there but cannot be played says why.
  if (usability == MapUsability::missing) {
    command.refuse(U"This map doesn't exist");
    return;
  }
  if (usability != MapUsability::usable) {
    command.refuse(couldNotLoadMap(name, usability));
    return;
  }
  changeOver(command.server, std::move(map));
  command.reply(U"Changed map to " + name);
}

void runPut(Command& command) {
  Server& server = command.server;
  Text rest = command.argument;
  const int64_t row = takeField(rest);
  const int64_t kind = takeField(rest);
  const int64_t variant = takeField(rest);
  const int64_t cellX = takeField(rest);
  const int64_t cellY = parseInteger(rest);
  if (row < 0 || row >= kMapObjectRows) return;
  const int64_t x = wrappingMultiply64(cellX, 1000);
  const int64_t y = wrappingMultiply64(cellY, 1000);
  MapObject& object = server.mapObjects[static_cast<size_t>(row)];
  object.state = 1;
  object.x = x;
  object.y = y;
  object.kind = kind;
  object.variant = variant;
  broadcastTcp(server, U"*CO*" + formatInteger(row) + U"," + formatInteger(kind) + U"," + formatInteger(variant) +
                           U"," + formatInteger(x) + U"," + formatInteger(y));
  command.reply(U"Put object " + formatInteger(kind) + U"\\" + formatInteger(variant) + U" at " + formatInteger(cellX) +
                U"|" + formatInteger(cellY));
}

void runMotd(Command& command) {
  command.server.settings.motd = command.argument;
  command.reply(U"MOTD changed to " + command.server.settings.motd);
}

void runInfo(Command& command) {
  Server& server = command.server;
  const int64_t slot = parseInteger(command.argument);
  if (!server.isPlayerSlot(slot)) return;
  const PlayerSlot& player = server.slot(slot);
  if (player.joined != 1) return;
  const Text address = fromUtf8(server.transport.peerAddress(player.tcpConnection));
  const int64_t minutes = (server.elapsedMs() - player.connectTime) / 60000;
  command.reply(U"info for " + player.name + U". IP: " + address + U". At " +
                formatInteger(roundToInt64(static_cast<double>(player.x) / 1000.0)) + U"|" +
                formatInteger(roundToInt64(static_cast<double>(player.y) / 1000.0)) + U". Health: " +
                formatInteger(player.health) + U". Kills: " + formatInteger(player.kills) + U" Deaths: " +
                formatInteger(player.deaths) + U" Connected For " + formatInteger(minutes) + U" minutes.");
  // Only a player the referee has found something against: the answer is
  // otherwise the one line it has always been.
  const std::string violations = describeViolations(server, slot);
  if (!violations.empty()) command.reply(U"Fair play: " + fromUtf8(violations));
}

// The players with fair play violations now, one a line.
void runFairPlay(Command& command) {
  Server& server = command.server;
  bool any = false;
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    if (server.slot(slot).joined != 1) continue;
    const std::string violations = describeViolations(server, slot);
    if (violations.empty()) continue;
    any = true;
    command.reply(U"ID " + formatInteger(slot) + U" " + clippedForLog(server.slot(slot).name) + U": " +
                  fromUtf8(violations));
  }
  if (!any) command.reply(U"No player has a fair play violation");
}

// The players' vote in progress, ended by the operator; the chat commands
// say it to everyone and to the log.
void runVote(Command& command) {
  if (command.argument != U"cancel") {
    command.refuse(U"Usage: vote cancel");
    return;
  }
  const Text subject = command.server.upper.cancelVote ? command.server.upper.cancelVote(command.server) : Text();
  if (subject.empty()) {
    command.refuse(U"No vote is in progress");
    return;
  }
  command.reply(U"Vote cancelled: " + subject);
}

void runHelp(Command& command);

struct CommandEntry {
  TextView word;
  bool wholeLine;  // the line must equal the word; otherwise it must begin with it
  void (*run)(Command& command);
  TextView help;  // the command as typed, and what it does
};

// Tested in this order; the first word that matches runs. "bans" comes
// before "ban", which would otherwise take it for a ban of slot "s".
constexpr CommandEntry kCommands[] = {
    {U"who", false, runWho, U"who: lists the joined players with their slot numbers"},
    {U"currentmap", false, runCurrentMap, U"currentmap: names the current map"},
    {U"kick", false, runKick, U"kick N: frees player slot N and tells every player"},
    {U"say", false, runSay, U"say TEXT: sends TEXT to every player"},
    {U"uptime", true, runUptime, U"uptime: minutes since start-up"},
    {U"exit", true, runExit, U"exit: closes the log and stops the server"},
    {U"bans", false, runBans, U"bans: lists the banned addresses, with their ends"},
    {U"ban", false, runBan,
     U"ban N: kicks player slot N and bans its address; ban ADDRESS [DURATION] [REASON]: bans an IPv4 address, for "
     U"good or for DURATION (30s, 10m, 2h, 7d, 1h30m), and kicks its players"},
    {U"unban", false, runUnban, U"unban ADDRESS: lifts the ban of ADDRESS"},
    {U"rename", false, runRename, U"rename N NAME: renames player slot N"},
    {U"map", false, runMap, U"map NAME: changes to the map NAME.dat (the players reconnect)"},
    {U"put", false, runPut, U"put ROW KIND VARIANT X Y: places an object at cell X, Y"},
    {U"motd", false, runMotd, U"motd TEXT: sets the message of the day"},
    {U"info", false, runInfo, U"info N: address, position, health, kills, deaths and time of joined slot N"},
    {U"fairplay", false, runFairPlay, U"fairplay: the players with fair play violations, their levels and checks"},
    {U"vote", false, runVote, U"vote cancel: ends the players' vote in progress"},
    {U"help", false, runHelp, U"help: lists the commands"},
};

// The history's two commands wait on a database, so only the control
// socket, which answers them on workers of its own, runs them (the server
// layer above this one); the console and "scon" ignore them like any line
// that is no command. Listed here so that help names every command.
constexpr TextView kControlSocketCommandsHelp[] = {
    U"stats NAME: NAME's kills, deaths and captures over the match history",
    U"matches: the last ten matches of the match history",
};

// Every command, each with the channels it works on.
void runHelp(Command& command) {
  for (const CommandEntry& entry : kCommands) {
    command.reply(Text(entry.help) + U" (console, control socket, scon)");
  }
  for (TextView help : kControlSocketCommandsHelp) command.reply(Text(help) + U" (control socket only)");
}

const CommandEntry* findCommand(TextView line) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.wholeLine ? line == entry.word : startsWith(line, entry.word)) return &entry;
  }
  return nullptr;
}

// The word of a line that is no command: up to its first blank, or the
// whole line when it begins with one, so that the answer shows what was
// typed.
Text unknownWord(const Text& line) {
  const size_t blank = line.find(U' ');
  return clippedForLog(blank == 0 || blank == Text::npos ? line : line.substr(0, blank));
}

// Runs state.commandLine; false when the operator was answered a failure.
bool runLine(Server& server, CommandSource source, std::vector<Text>* answers) {
  Text line = std::move(server.state.commandLine);
  server.state.commandLine.clear();
  if (source == CommandSource::remote && !admitRemoteLine(server, line)) return false;
  Command command{server, source, Text(), answers};
  const CommandEntry* entry = findCommand(line);
  if (entry == nullptr) {
    // The console and the remote console ignore such lines, as they always
    // have: a remote client reads every answer as a chat line. The control
    // socket is a tool's, which has no other way to see that nothing ran.
    // An empty line asks for nothing.
    if (source == CommandSource::controlSocket && !line.empty()) {
      command.refuse(U"Unknown command: " + unknownWord(line));
    }
    return !command.failed;
  }
  // The word and exactly one character after it, whatever it is.
  command.argument = line.substr(std::min(line.size(), entry->word.size() + 1));
  entry->run(command);
  return !command.failed;
}

}  // namespace

void runAdminCommand(Server& server, int remote) {
  runLine(server, remote == 1 ? CommandSource::remote : CommandSource::console, nullptr);
}

void adminReply(Server& server, int remote, TextView text) {
  if (remote == 1) {
    sendTcp(server, server.state.senderSlot, U"*smsg*" + escapedOperatorText(text));
    server.log.logFileOnly(text);
    return;
  }
  server.logLine(text);
}

CommandResult runControlCommand(Server& server, const Text& line) {
  CommandResult result;
  // The health check's ping: answered, but with nothing and without a line
  // in the log every few seconds.
  if (line.empty()) return result;
  // Anyone who can reach the socket is the server's own user, so there is
  // no name to give; the line says which commands came this way.
  server.logLine(U"Control command: " + clippedForLog(line));
  server.state.commandLine = line;
  result.failed = !runLine(server, CommandSource::controlSocket, &result.answers);
  return result;
}

}  // namespace zindle
