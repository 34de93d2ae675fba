// The map list and the map files.
#pragma once

#include "state/server.h"

namespace zindle {

// Whether a map can be loaded, and if not, why.
enum class MapUsability { usable, missing, unreadable, tooLarge, unusableSize };

// The operator's words for a refusal: "not found", "cannot be read", "too
// large", "unusable size".
Text mapRefusalReason(MapUsability usability);

// A map file read and checked, not yet in play.
struct LoadedMap {
  Text name;
  Text title;
  int64_t width = 0;
  int64_t height = 0;
  int64_t objectCount = 0;  // kept within the object table's rows 1..256
  MapGrid grid;
  FileStamp stamp;
  Text fingerprint;
};

// Reads the whole map file once: the size is checked from the same bytes
// the cells and the fingerprint come from, and a size outside 0..4095 is
// refused before anything is made for it. Touches nothing of the server;
// map is filled only when the result is usable.
MapUsability readMap(const Text& name, LoadedMap& map);

// Whether the map would load, reading only its header: the map list's check
// at start-up. What counts is what readMap finds when the map is loaded.
MapUsability checkMap(const Text& name);

// Logs the refusal of a listed map at start-up ("Error! Map NAME not found!").
void logMapRefusal(Server& server, const Text& name, MapUsability usability);

// "Could not load map NAME: REASON", the line for a map refused at a load.
Text couldNotLoadMap(const Text& name, MapUsability usability);

// Reads mapListPath and checks every listed map. False when start-up must end
// (the list is missing or empty, or a map is missing or unusable); the line
// saying why has been written.
bool readMapList(Server& server);

// Puts a map read by readMap in play in place of the current one, with the
// log lines of a load. Touches no player, no list position and no timer.
void installMap(Server& server, LoadedMap&& map);

// readMap and installMap. A map that cannot be loaded leaves the current map
// as it was: false, with the line couldNotLoadMap logged.
bool loadMap(Server& server, const Text& name);

// readMap over bytes already read (a replay carries its map's file): the
// same checks, nothing read from disk; map's name and stamp are left alone.
MapUsability parseMapBytes(std::string_view bytes, LoadedMap& map);

// The file of a map in the working directory.
std::string mapFilePath(const Text& name);

}  // namespace zindle
