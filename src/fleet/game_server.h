// What the server needs to know of its GameServer, read from the sidecar's
// JSON: its name (the history's server id under Agones) and its state
// ("Ready", "Allocated", ...). GET /gameserver answers with the GameServer;
// each line of GET /watch/gameserver is one wrapped in {"result": ...}, the
// way the sidecar's REST gateway writes a stream, or {"error": ...}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zindle {

struct GameServerFacts {
  std::string name;   // object_meta.name; empty when absent
  std::string state;  // status.state; empty when absent
};

// The facts of a GameServer, bare or wrapped in "result"; nothing when the
// text is not one JSON object, is an error line, or holds neither fact. The
// reader keeps to JSON's grammar (a string's bytes are taken as they come),
// is bounded in depth and never reads past the text: whatever the sidecar,
// or anything else on its port, sends is consumed safely.
std::optional<GameServerFacts> readGameServer(std::string_view json);

}  // namespace zindle
