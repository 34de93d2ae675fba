#include "admin/admin_commands.h"

#include <algorithm>

#include "admin/remote_console.h"
#include "base/numbers.h"
#include "game/map_rotation.h"
#include "net/send.h"
#include "state/player_table.h"
#include "storage/ban_list.h"
#include "storage/map_files.h"

namespace zindle {

namespace {

// The answers of the console line being run for runConsoleLineFor. Commands
// run under stateLock on the thread that called it, so one per thread is
// enough and no other command can add to it.
thread_local std::vector<Text>* capturedAnswers = nullptr;

// One command being run: the server, where its answers go and what follows
// the command word (the word and the one character after it removed).
struct Command {
  Server& server;
  int remote;
  Text argument;

  void reply(TextView text) const { adminReply(server, remote, text); }
};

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

void runWho(const Command& command) {
  Server& server = command.server;
  countJoinedPlayers(server);
  Text answer = U"Currently online: ";
  for (int64_t slot = 1; slot <= server.settings.maxPlayers; ++slot) {
    const PlayerSlot& player = server.slot(slot);
    if (player.joined == 1) answer += U" | ID " + formatInteger(slot) + U" " + player.name + U" ";
  }
  command.reply(answer);
}

void runCurrentMap(const Command& command) { command.reply(U"Current map: " + command.server.state.currentMap); }

// Kick and ban differ only in the ban itself. A slot number outside the
// player slots reaches neither the table nor the players.
void kickOrBan(const Command& command, bool ban) {
  Server& server = command.server;
  const int64_t slot = parseInteger(command.argument);
  if (!server.isPlayerSlot(slot)) return;
  const PlayerSlot& player = server.slot(slot);
  // A free slot has no peer: kicking it still tells everyone, but there is
  // no address to ban.
  Text address;
  if (ban && player.connection != kNoConnection) address = fromUtf8(server.transport.peerAddress(player.connection));
  const Text name = player.name;
  broadcastTcp(server, escapedOperatorText(name) + U" has been kicked.");
  broadcastTcp(server, U"*discon*" + formatInteger(slot));
  command.reply(ban ? name + U" has been kicked ... And banned!" : name + U" has been kicked.");
  resetSlot(server, slot);
  ++(ban ? server.counters.bans : server.counters.kicks);
  if (address.empty()) return;
  const std::string failure = appendBan(server, address);
  // The ban holds in memory; the operator must know it will not survive a
  // restart.
  if (!failure.empty()) command.reply(U"Could not save the ban: " + fromUtf8(failure));
}

void runKick(const Command& command) { kickOrBan(command, false); }
void runBan(const Command& command) { kickOrBan(command, true); }

void runSay(const Command& command) {
  command.reply(U"Sending " + command.argument);
  broadcastTcp(command.server, U"*smsg* Server owner " + escapedOperatorText(command.argument));
}

void runUptime(const Command& command) {
  Server& server = command.server;
  const int64_t minutes = (server.elapsedMs() - server.state.startTime) / 60000;
  command.reply(U"The server has been up For " + formatInteger(minutes) + U" minutes");
}

void runExit(const Command& command) {
  // Closing the log first puts every line written so far into the file; the
  // main loop then ends the process through teardown.
  command.server.log.close();
  command.server.exitRequested = true;
}

void runRename(const Command& command) {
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

void runMap(const Command& command) {
  const Text& name = command.argument;
  // The map is read whole before anything is sent or reset, and what was
  // read is what goes in play: a refused map leaves players, map and
  // objects as they were.
  LoadedMap map;
  const MapUsability usability = isPlainMapName(name) ? readMap(name, map) : MapUsability::missing;
  // A name that names no map file keeps the answer operators know; a file
  // that is there but cannot be played says why.
  if (usability == MapUsability::missing) {
    command.reply(U"This map doesn't exist");
    return;
  }
  if (usability != MapUsability::usable) {
    command.reply(couldNotLoadMap(name, usability));
    return;
  }
  changeOver(command.server, std::move(map));
  command.reply(U"Changed map to " + name);
}

void runPut(const Command& command) {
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

void runMotd(const Command& command) {
  command.server.settings.motd = command.argument;
  command.reply(U"MOTD changed to " + command.server.settings.motd);
}

void runInfo(const Command& command) {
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
}

struct CommandEntry {
  TextView word;
  bool wholeLine;  // the line must equal the word; otherwise it must begin with it
  void (*run)(const Command& command);
};

// Tested in this order; the first word that matches runs.
constexpr CommandEntry kCommands[] = {
    {U"who", false, runWho},       {U"currentmap", false, runCurrentMap},
    {U"kick", false, runKick},     {U"say", false, runSay},
    {U"uptime", true, runUptime},  {U"exit", true, runExit},
    {U"ban", false, runBan},       {U"rename", false, runRename},
    {U"map", false, runMap},       {U"put", false, runPut},
    {U"motd", false, runMotd},     {U"info", false, runInfo},
};

const CommandEntry* findCommand(TextView line) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.wholeLine ? line == entry.word : startsWith(line, entry.word)) return &entry;
  }
  return nullptr;
}

}  // namespace

void runAdminCommand(Server& server, int remote) {
  Text line = std::move(server.state.commandLine);
  server.state.commandLine.clear();
  if (remote == 1 && !admitRemoteLine(server, line)) return;
  const CommandEntry* entry = findCommand(line);
  if (entry == nullptr) return;
  // The word and exactly one character after it, whatever it is.
  Text argument = line.substr(std::min(line.size(), entry->word.size() + 1));
  entry->run(Command{server, remote, std::move(argument)});
}

void adminReply(Server& server, int remote, TextView text) {
  if (remote == 1) {
    sendTcp(server, server.state.senderSlot, U"*smsg*" + escapedOperatorText(text));
    server.log.logFileOnly(text);
    return;
  }
  server.logLine(text);
  if (capturedAnswers != nullptr) capturedAnswers->emplace_back(text);
}

std::vector<Text> runConsoleLineFor(Server& server, const Text& line) {
  std::vector<Text> answers;
  capturedAnswers = &answers;
  server.state.commandLine = line;
  runAdminCommand(server, 0);
  capturedAnswers = nullptr;
  return answers;
}

}  // namespace zindle
