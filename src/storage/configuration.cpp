/*
 * Loads the server's settings from a text file in which the line number alone says what a value
 * means. readConfiguration reads the whole file first, then stores and announces the values from
 * top to bottom, so the order of the statements shows in the log. If the file cannot be read it
 * returns before touching any setting. Apart from the player limit, numbers are stored without a
 * range check here; checkConfigurationFile reports the doubtful ones.
 */
#include "storage/configuration.h"

#include "base/numbers.h"
#include "storage/text_file.h"

namespace zindle {

bool readConfiguration(Server& server) {
  ServerSettings& settings = server.settings;
  // Used in the log lines only; the file is opened with configPath as it stands.
  const Text path = fromUtf8(server.state.configPath, InvalidUtf8::questionMark);
  server.logLine(U"Reading " + path + U"...");
  std::optional<std::vector<Text>> lines = readTextLines(server.state.configPath);
  if (!lines) {
    server.logLine(U"Failed to read " + path + U"! Please run the configurator first! Press enter To quit");
    return false;
  }
  // A missing line reads as empty text, and so as the number 0.
  auto line = [&](size_t number) -> Text { return number <= lines->size() ? (*lines)[number - 1] : Text(); };
  // Takes line numbers counted from 1, as the file check does.
  auto integer = [&](size_t number) { return parseInteger(line(number)); };

  // Each value is announced right after it is stored, so echo and logging
  // take effect with their own announcement.
  settings.serverName = line(1);
  server.logLine(U"Server name is " + settings.serverName);
  settings.motd = line(2);
  server.logLine(U"Server MOTD is set to " + settings.motd);
  settings.gameMode = integer(3);
  server.logLine(U"Game mode is " + formatInteger(settings.gameMode));
  settings.echo = integer(4);
  server.logLine(U"Echo is set to " + formatInteger(settings.echo));
  settings.port = integer(5);
  server.logLine(U"Port is " + formatInteger(settings.port));
  // The player table has 100 slots; a value outside 1..100 cannot be held.
  const int64_t maxPlayersRead = integer(6);
  settings.maxPlayers = maxPlayersRead < 1 ? 1 : (maxPlayersRead > kMaxPlayerSlots ? kMaxPlayerSlots : maxPlayersRead);
  server.logLine(U"MaxPlayers is " + formatInteger(maxPlayersRead));
  // The line above shows the number as read, so 250 is announced first and the limit of 100 after
  // it.
  if (settings.maxPlayers != maxPlayersRead) {
    server.logLine(U"MaxPlayers limited to " + formatInteger(settings.maxPlayers));
  }
  settings.fragsTillMapChange = integer(7);
  server.logLine(U"Frags till map change is " + formatInteger(settings.fragsTillMapChange));
  settings.timeTillMapChange = integer(8);
  server.logLine(U"Time till map change: " + formatInteger(settings.timeTillMapChange));
  settings.sounds = integer(9);
  server.logLine(U"Sounds are set to " + formatInteger(settings.sounds));
  settings.cheats = integer(10);
  server.logLine(U"Cheats are set to " + formatInteger(settings.cheats));
  settings.logging = integer(11);
  server.logLine(U"Logging is " + formatInteger(settings.logging));
  settings.mapSending = integer(12);
  server.logLine(U"Map sending is " + formatInteger(settings.mapSending));
  // The password is never announced.
  settings.password = line(13);
  settings.announceCamping = integer(14);
  // Stored and announced as 1000 times the number in the file, so 5 becomes 5000. The same goes
  // for the distance. A plain signed multiplication would be undefined if a huge number
  // overflowed.
  settings.campingInterval = wrappingMultiply64(integer(15), 1000);
  settings.campingDistance = wrappingMultiply64(integer(16), 1000);
  server.logLine(U"Announce Camping is " + formatInteger(settings.announceCamping) + U"," +
                 formatInteger(settings.campingInterval) + U"," + formatInteger(settings.campingDistance));
  settings.announceToServerList = integer(17);
  server.logLine(U"Announce To Server List is " + formatInteger(settings.announceToServerList));
  server.logLine(U"Done!");
  return true;
}

}  // namespace zindle
