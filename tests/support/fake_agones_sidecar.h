// A stand-in for the Agones sidecar (its SDK server, a Go program that no
// package here carries) for end-to-end tests: an HTTP server on 127.0.0.1
// that answers the REST calls the game server makes the way the sidecar
// documents them, keeps the labels and the "players" list they set, and
// records every call with its time. It can be told to refuse (503) or to
// hang (read each request and never answer), and started late on a port
// chosen beforehand.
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

  std::vector<SidecarRecord> calls() const;
  std::vector<SidecarRecord> callsTo(const std::string& path) const;
  // Waits until count calls to the path have arrived.
  bool waitForCalls(const std::string& path, size_t count, std::chrono::milliseconds timeout = 5s) const;
  std::map<std::string, std::string> labels() const;
  std::vector<std::string> players() const;
  std::string playersCapacity() const;
  // "Ready" after Ready, "Shutdown" after Shutdown ("Scheduled" before).
  std::string state() const;

 private:
  struct Answer {
    int status;
    std::string body;
  };
  Answer answer(const SidecarRecord& call);
  Answer listAnswer() const;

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
};

}  // namespace zindle::testing
