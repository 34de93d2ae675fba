// The replay folder on the status server: /replays.json lists it,
// /replays/NAME is a file as stored and /replays/NAME/events its events as
// JSON lines, each read on one of the status server's workers a piece at a
// time as it is sent, so that a file of any size costs one block of memory
// and no file holds the thread that answers /metrics.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "net/http_status_server.h"
#include "replay/replay_folder.h"

namespace zindle {

class ReplayRoutes {
 public:
  // Files decoded into events at once: each holds a block (up to 32 MiB)
  // and keeps on decoding while its connection takes the lines.
  static constexpr int kMaxDecodes = 2;
  static constexpr uint64_t kMaxEventsFileBytes = 256ull * 1024 * 1024;
  // A download may be as large as the folder lets a file be.
  static constexpr uint64_t kMaxFileBytes = UINT64_MAX;

  explicit ReplayRoutes(std::string folder) : folder_(folder), catalog_(std::move(folder)) {}

  HttpAnswer list();
  // What follows "/replays/".
  HttpAnswer file(const std::string& rest);

  replay::ReplayCatalog& catalog() { return catalog_; }

 private:
  HttpAnswer download(const std::string& path);
  HttpAnswer events(const std::string& path);

  std::string folder_;
  replay::ReplayCatalog catalog_;
  std::shared_ptr<std::atomic<int>> decoding_ = std::make_shared<std::atomic<int>>(0);
};

// The routes, for StatusService::open's more; they keep routes alive.
std::vector<HttpRoute> replayHttpRoutes(const std::shared_ptr<ReplayRoutes>& routes);

}  // namespace zindle
