// The map list and the map files.
#pragma once

#include "state/server.h"

namespace zindle {

enum class MapUsability { usable, missing, unusableSize };

// Whether the map can be loaded, reading only its header: the file must open
// and its width and height must lie in 0..4095.
MapUsability checkMap(const Text& name);

// Logs the refusal of a map that checkMap found unusable.
void logMapRefusal(Server& server, const Text& name, MapUsability usability);

// Reads mapListPath and checks every listed map. False when start-up must end
// (the list is missing or empty, or a map is missing or unusable); the line
// saying why has been written.
bool readMapList(Server& server);

// Replaces the current map by the named one. A map whose size is refused is
// not loaded at all (false, with its log line); callers check first.
bool loadMap(Server& server, const Text& name);

// The file of a map in the working directory.
std::string mapFilePath(const Text& name);

}  // namespace zindle
