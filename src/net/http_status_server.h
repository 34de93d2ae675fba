// A small HTTP server for the operator's status pages, on its own thread:
// GET only, a fixed set of paths (and of path prefixes), each answered by a
// function. It knows nothing of the game; what the answers hold is up to
// the caller.
//
// It is GNU libmicrohttpd, driven by one thread that waits on its epoll set,
// so a slow connection costs a descriptor and a little memory, never a
// thread. Answers that read files (the replays: a listing, a file's events)
// are made apart, on two workers of the server's own, while their
// connections wait suspended: however long a file takes, the thread that
// serves every connection answers /metrics meanwhile. What a stranger may
// take of it is bounded:
//   - a request's line and headers take at most 16 KiB and 100 header lines,
//     else "431" (a connection's whole buffer is 32 KiB, which bounds what
//     endless header lines can fill before they are refused);
//   - a request must arrive whole, and its answer leave, within 5 s of the
//     connection's start or of the previous answer: a deadline, not an idle
//     time-out that each trickled byte would renew;
//   - at most 64 connections in all and 8 from one address (further ones
//     from that address are closed at once; past 64 they wait in the
//     kernel's backlog), and a kept-alive connection idle for 5 s is closed.
// So a client trickling its requests in holds at most 8 connections for 5 s
// each while the pages go on answering everyone else. The weak spot left:
// 64 connections from 8 addresses, renewed every 5 s, keep the pages from
// others. The game never waits on any of it.
//
// libmicrohttpd brings GnuTLS and its libraries with it, about 3 MiB of
// resident memory where an idle server has under 8: it is loaded when the
// status server opens, so a server without one never has it in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zindle {

// A body made piece by piece as it leaves, for one too large to hold: each
// call replaces piece with the next bytes and returns true, with an empty
// piece at the end; false ends the answer cut (the connection is closed).
using HttpBodyStream = std::function<bool(std::string& piece)>;

struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  // When set, the body comes from it instead, bodySize bytes when known
  // (sent with its length), else to its end (sent chunked). What it holds
  // is released once the answer has left or the connection has ended.
  HttpBodyStream stream = nullptr;
  int64_t bodySize = -1;
};

struct HttpRoute {
  std::string path;
  std::function<HttpAnswer()> answer;
  // When set, the route answers every longer path that starts with path
  // (which then ends in "/"), handed the rest of it, already percent-decoded
  // by the library; answer is unused then. Exact paths are looked up first.
  std::function<HttpAnswer(const std::string& rest)> answerRest = nullptr;
  // When set, the answer, and each piece of a streamed body, is made on a
  // worker, never on the serving thread: for answers that read files.
  bool offThread = false;
};

class HttpStatusServer {
 public:
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;
  static constexpr size_t kMaxHeaderLines = 100;
  static constexpr size_t kConnectionBufferBytes = 32 * 1024;
  static constexpr int kRequestSeconds = 5;
  static constexpr int kIdleSeconds = 5;
  static constexpr int kMaxConnections = 64;
  static constexpr int kMaxConnectionsPerAddress = 8;
  // The workers for off-thread answers, started with serve() when a route
  // needs them.
  static constexpr int kWorkers = 2;

  HttpStatusServer();
  ~HttpStatusServer();
  HttpStatusServer(const HttpStatusServer&) = delete;
  HttpStatusServer& operator=(const HttpStatusServer&) = delete;

  // Binds to the IPv4 address and port; false, with error set, when it
  // cannot (a bad address, a port in use, libmicrohttpd missing).
  bool open(const std::string& address, int port, std::vector<HttpRoute> routes, std::string& error);
  // Serves until stop(); run it on a thread of its own.
  void serve();
  // Makes serve() return soon; destroy the server only after it has.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zindle
