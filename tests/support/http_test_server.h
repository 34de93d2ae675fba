// A tiny HTTP/1.1 server on 127.0.0.1 for tests of the version check: it
// answers each request with the response given for its path, one connection
// at a time, in a thread of its own, and records every request it read.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zindle::testing {

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:PORT", as the server's version host option takes it.
  std::string host() const;

  // The whole response (status line, headers and body) sent for a path.
  // A path without one is answered with a 404 page.
  void respond(const std::string& path, const std::string& response);
  // From now on requests are read but never answered: the connection is held
  // open until the client gives up or the server is destroyed.
  void stall() { stalling_ = true; }

  // The head (request line and headers) of every request read so far.
  std::vector<std::string> requests() const;

  // Responses with a Content-Length and "Connection: close".
  static std::string response(int status, const std::string& reason, const std::string& body,
                              const std::string& extraHeaders = "");
  static std::string ok(const std::string& body) { return response(200, "OK", body); }

 private:
  void serve();
  void handle(int connection);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stalling_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> responses_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A loopback port on which nothing listens: connections to it are refused.
int closedPort();

}  // namespace zindle::testing
