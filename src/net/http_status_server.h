// A small HTTP server for the operator's status pages, on its own thread:
// GET only, a fixed set of paths, each answered by a function. It knows
// nothing of the game; what the answers hold is up to the caller.
//
// A slow or hostile client must not hold the game or exhaust the process:
// a few worker threads, read and write time-outs, one request per
// connection, and at most a few accepted connections waiting for a worker.
// When those are taken the accepting thread serves one itself, so further
// connections wait in the kernel's backlog, not as open descriptors here.
// A client that trickles its request in can still keep one worker busy for
// long; the game never waits on any of it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zindle {

struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

struct HttpRoute {
  std::string path;
  std::function<HttpAnswer()> answer;
};

class HttpStatusServer {
 public:
  static constexpr int kWorkerThreads = 3;
  static constexpr int kWaitingConnections = 8;
  static constexpr int kTimeoutSeconds = 2;

  HttpStatusServer();
  ~HttpStatusServer();
  HttpStatusServer(const HttpStatusServer&) = delete;
  HttpStatusServer& operator=(const HttpStatusServer&) = delete;

  // Binds to the IPv4 address and port; false, with error set, when it
  // cannot (a bad address, a port in use).
  bool open(const std::string& address, int port, std::vector<HttpRoute> routes, std::string& error);
  // Serves until stop(); run it on a thread of its own.
  void serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zindle
