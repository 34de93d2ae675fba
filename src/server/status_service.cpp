/*
 * Answers the operator's HTTP requests from snapshots that the main loop hands over. publish()
 * puts a new one on board_ after a pass, and the /metrics, /status.json and /map.json handlers
 * take the latest from there, answering 503 until there is one. open() comes first, then
 * watchLoop(), whose plain pointers must be set before startThread() lets requests read them.
 */
#include "server/status_service.h"

#include <thread>

#include "history/history_service.h"
#include "history/stats_texts.h"
#include "status/process_figures.h"
#include "status/status_page.h"
#include "status/status_texts.h"

namespace zindle {

namespace {

HttpAnswer notReady() { return {503, "text/plain; charset=utf-8", "The server is starting.\n"}; }

}  // namespace

bool StatusService::open(const std::string& address, int64_t port, std::string& error, std::vector<HttpRoute> more) {
  // The handlers capture this, so the service must stay at its address as long as http_ serves.
  std::vector<HttpRoute> routes{
      {"/metrics", [this] { return metrics(); }},
      {"/status.json", [this] { return status(); }},
      {"/map.json", [this] { return map(); }},
      {"/", [] { return page(); }},
  };
  // Put in before the last entry, so "/" stays at the end of the table.
  routes.insert(routes.end() - 1, more.begin(), more.end());
  return http_.open(address, static_cast<int>(port), std::move(routes), error);
}

void StatusService::startThread() {
  std::thread([this] { http_.serve(); }).detach();
}

void StatusService::publish(Server& server) {
  last_ = takeStatusSnapshot(server, last_);
  board_.publish(last_);
}

int64_t StatusService::ageOf(const StatusSnapshot& snapshot) const {
  if (clock_ == nullptr) return 0;
  const int64_t age = clock_->elapsedMs() - snapshot.takenAtMs;
  return age > 0 ? age : 0;
}

HttpAnswer StatusService::metrics() const {
  const auto snapshot = board_.latest();
  if (!snapshot) return notReady();
  std::string text = metricsText(*snapshot, ageOf(*snapshot));
  if (nextWakeMs_ != nullptr) {
    // Due at 10000 and now 12500 gives 2.5 seconds behind; an appointment still ahead gives 0.
    // watchLoop() sets both pointers, so the one null test covers clock_ too.
    const int64_t behindMs = clock_->elapsedMs() - nextWakeMs_->load();
    text += loopBehindText(behindMs > 0 ? static_cast<double>(behindMs) / 1000.0 : 0.0);
  }
  text += processMetricsText(readProcessFigures());
  return {200, "text/plain; version=0.0.4; charset=utf-8", text};
}

HttpAnswer StatusService::status() const {
  const auto snapshot = board_.latest();
  if (!snapshot) return notReady();
  return {200, "application/json", statusJson(*snapshot, ageOf(*snapshot))};
}

HttpAnswer StatusService::map() const {
  const auto snapshot = board_.latest();
  if (!snapshot || !snapshot->map) return notReady();
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    if (mapTextGeneration_ == snapshot->map->generation) text = mapText_;
  }
  // Formatted outside the lock, so a large map doesn't block other requests; two may both make the
  // text, and each sends its own.
  if (!text) {
    text = std::make_shared<const std::string>(mapJson(*snapshot->map));
    std::lock_guard<std::mutex> lock(mapMutex_);
    mapTextGeneration_ = snapshot->map->generation;
    mapText_ = text;
  }
  return {200, "application/json", *text};
}

HttpAnswer StatusService::stats(const HistoryService* history) {
  // Holding the shared_ptr keeps the board alive while statsJson() reads it through the raw
  // pointer.
  const std::shared_ptr<const StatsBoard> board = history != nullptr ? history->board() : nullptr;
  return {200, "application/json", statsJson(board.get())};
}

HttpAnswer StatusService::page() { return {200, "text/html; charset=utf-8", statusPage()}; }

}  // namespace zindle
