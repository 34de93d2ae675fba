// A stand-in for the Agones sidecar (its SDK server, a Go program that no
// package here carries) for end-to-end tests: an HTTP server on 127.0.0.1
// that answers the REST calls the game server makes the way the sidecar
// documents them, keeps the GameServer's state, the labels and the "players"
// list they set, and records every call with its time. GET /gameserver
// answers with the GameServer (object_meta.name, object_meta.labels,
// status.state); GET /watch/gameserver is the sidecar's stream of it:
// newline-delimited JSON, each line {"result": GameServer}, the first as the
// GameServer is when the watch begins and one more at each change of its
// state or labels. It can be told to refuse (503) or to hang (read each
// request and never answer), to refuse the calls to one path with a given
// answer, to be Allocated as the fleet's allocator would, and started late
// on a port chosen beforehand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zindle::testing {

using namespace std::chrono_literals;

struct SidecarRecord {
  std::chrono::steady_clock::time_point at;
  std::string method;
  std::string path;
  std::string contentType;
  std::string body;
  // The body's members, when it was a flat JSON object of strings.
  std::optional<std::map<std::string, std::string>> fields;
  std::string field(const std::string& name) const;
};

class FakeAgonesSidecar {
 public:
  enum class Mode { answer, refuse, hang };

  // Listens from construction; port 0: a free one.
  explicit FakeAgonesSidecar(int port = 0);
  ~FakeAgonesSidecar();
  FakeAgonesSidecar(const FakeAgonesSidecar&) = delete;
  FakeAgonesSidecar& operator=(const FakeAgonesSidecar&) = delete;

  int port() const { return port_; }
  bool listening() const { return port_ > 0; }
  void setMode(Mode mode);
  // Runs, on the sidecar's thread, when a call to the path arrives, before
  // it is answered.
  void onCall(const std::string& path, std::function<void()> hook);
  // Answers every call to the path (exactly) with this status and body,
  // until cleared with status 0.
  void refusePath(const std::string& path, int status, const std::string& body);
  // Moves the GameServer to Allocated, as an allocation through the fleet
  // does; the watches hear of it.
  void allocate();
  // The GameServer's name (object_meta.name); "zindle-test" by default.
  void setName(const std::string& name);
  // Watches open now.
  size_t watching() const;
  // Bytes for every watch as they are, in a write of their own: a line cut
  // anywhere, or one past any limit.
  void watchRaw(const std::string& bytes);

  std::vector<SidecarRecord> calls() const;
  std::vector<SidecarRecord> callsTo(const std::string& path) const;
  // Waits until count calls to the path have arrived.
  bool waitForCalls(const std::string& path, size_t count, std::chrono::milliseconds timeout = 5s) const;
  std::map<std::string, std::string> labels() const;
  std::vector<std::string> players() const;
  std::string playersCapacity() const;
  // "Ready" after Ready, "Allocated" after Allocate or allocate(),
  // "Shutdown" after Shutdown ("Scheduled" before).
  std::string state() const;

 private:
  struct Answer {
    int status;
    std::string body;
  };
  Answer answer(const SidecarRecord& call);
  Answer listAnswer() const;
  // Under mutex_.
  std::string gameServerJson() const;
  void changed();

  std::unique_ptr<httplib::Server> http_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool releasing_ = false;
  Mode mode_ = Mode::answer;
  std::map<std::string, std::function<void()>> hooks_;
  std::vector<SidecarRecord> calls_;
  std::map<std::string, std::string> labels_;
  std::vector<std::string> players_;
  int64_t capacity_ = 1000;
  std::string state_ = "Scheduled";
  std::string name_ = "zindle-test";
  std::map<std::string, Answer> refusals_;
  // Every change so far, as the watch's bytes (a line each, but for
  // watchRaw's); a watch sends those after its first line. Bounded by
  // what a test changes.
  std::vector<std::string> changes_;
  size_t watching_ = 0;
  std::condition_variable changedSignal_;
};

}  // namespace zindle::testing
