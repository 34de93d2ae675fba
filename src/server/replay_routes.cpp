#include "server/replay_routes.h"

#include <algorithm>

namespace zindle {

namespace {

constexpr size_t kDownloadPieceBytes = 64 * 1024;

HttpAnswer notFound() { return {404, "text/plain; charset=utf-8", "Not found.\n"}; }

HttpAnswer refused(replay::ReplayBlocks::Opened opened) {
  using Opened = replay::ReplayBlocks::Opened;
  if (opened == Opened::missing) return notFound();
  if (opened == Opened::tooLarge) return {413, "text/plain; charset=utf-8", "The replay is too large to decode.\n"};
  return {422, "text/plain; charset=utf-8", "Not a replay file.\n"};
}

// One of the decodes allowed at once, handed back when the answer is done
// with: sent, or its connection ended.
class DecodeTicket {
 public:
  explicit DecodeTicket(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}
  ~DecodeTicket() { count_->fetch_sub(1); }
  DecodeTicket(const DecodeTicket&) = delete;
  DecodeTicket& operator=(const DecodeTicket&) = delete;

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

}  // namespace

HttpAnswer ReplayRoutes::list() { return {200, "application/json", catalog_.listJson()}; }

HttpAnswer ReplayRoutes::file(const std::string& rest) {
  const replay::ReplayRequest request = replay::parseReplayRequest(rest);
  if (request.kind == replay::ReplayRequest::Kind::none) return notFound();
  const std::string path = folder_ + "/" + request.name;
  return request.kind == replay::ReplayRequest::Kind::file ? download(path) : events(path);
}

HttpAnswer ReplayRoutes::download(const std::string& path) {
  auto file = std::make_shared<replay::ReplayBlocks>();
  const replay::ReplayBlocks::Opened opened = file->open(path, kMaxFileBytes);
  if (opened != replay::ReplayBlocks::Opened::opened) return refused(opened);
  // The bytes as they are now: a file being recorded is sent up to the
  // size it has at the request, which may end inside its last block.
  HttpAnswer answer{200, "application/octet-stream", {}};
  answer.bodySize = static_cast<int64_t>(file->size());
  answer.stream = [file, offset = uint64_t{0}](std::string& piece) mutable {
    const auto count = static_cast<size_t>(std::min<uint64_t>(kDownloadPieceBytes, file->size() - offset));
    if (count == 0) {
      piece.clear();
      return true;
    }
    if (!file->readAt(offset, count, piece)) return false;
    offset += count;
    return true;
  };
  return answer;
}

HttpAnswer ReplayRoutes::events(const std::string& path) {
  if (decoding_->fetch_add(1) >= kMaxDecodes) {
    decoding_->fetch_sub(1);
    return {503, "text/plain; charset=utf-8", "Too many replays are being read at once; try again soon.\n"};
  }
  auto ticket = std::make_shared<DecodeTicket>(decoding_);
  auto lines = std::make_shared<replay::ReplayEventLines>();
  const replay::ReplayBlocks::Opened opened = lines->open(path, kMaxEventsFileBytes);
  if (opened != replay::ReplayBlocks::Opened::opened) return refused(opened);
  HttpAnswer answer{200, "application/x-ndjson; charset=utf-8", {}};
  answer.stream = [lines, ticket](std::string& piece) { return lines->next(piece); };
  return answer;
}

std::vector<HttpRoute> replayHttpRoutes(const std::shared_ptr<ReplayRoutes>& routes) {
  // Every one reads files that anyone who can write to the folder may have
  // put there: made off the thread that answers /metrics and the pages.
  return {
      {"/replays.json", [routes] { return routes->list(); }, nullptr, true},
      {"/replays/", nullptr, [routes](const std::string& rest) { return routes->file(rest); }, true},
  };
}

}  // namespace zindle
