/*
 * Serves canned HTTP responses from a background thread that the constructor starts and the
 * destructor joins. The thread accepts a connection, reads the request head, records it and
 * answers by path. The response table and request list are shared with the test's thread under one
 * mutex, while two atomic flags steer stopping and stalling.
 */
#include "http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zindle::testing {

namespace {

// Bounds each sleep in poll, so a waiting thread notices the stopping flag within about 20 ms.
constexpr int kPollMs = 20;

int boundLoopbackSocket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  // Set only on success; on failure the caller's value stays as it was.
  port = ntohs(address.sin_port);
  return fd;
}

// Waits until the descriptor is readable; false when stopping or on error.
bool waitReadable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping) {
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, kPollMs);
    if (ready < 0) return false;
    // poll also reports a hang-up or error this way; the accept or recv that follows then shows
    // it.
    if (ready > 0) return true;
  }
  return false;
}

std::string pathOf(const std::string& head) {
  size_t start = head.find(' ');
  if (start == std::string::npos) return std::string();
  size_t end = head.find(' ', start + 1);
  // For "GET /v HTTP/1.1" the spaces are at 3 and 6, so 6 - 3 - 1 = 2 characters are taken: "/v".
  return head.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

}  // namespace

HttpTestServer::HttpTestServer() {
  listener_ = boundLoopbackSocket(port_);
  if (listener_ < 0 || ::listen(listener_, 8) != 0) return;
  thread_ = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer() {
  // The order matters: the flag ends the loop, the join waits for it, and only then can the
  // listener be closed without the thread still using it.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string HttpTestServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void HttpTestServer::respond(const std::string& path, const std::string& response) {
  std::lock_guard<std::mutex> lock(mutex_);
  responses_[path] = response;
}

std::vector<std::string> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string HttpTestServer::response(int status, const std::string& reason, const std::string& body,
                                     const std::string& extraHeaders) {
  // The blank line ending the head follows extraHeaders directly, so each extra header must bring
  // its own "\r\n".
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

void HttpTestServer::serve() {
  while (waitReadable(listener_, stopping_)) {
    int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) continue;
    handle(connection);
    ::close(connection);
  }
}

void HttpTestServer::handle(int connection) {
  std::string head;
  char buffer[1024];
  // The whole head is searched each time because the blank line may arrive split over two reads.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!waitReadable(connection, stopping_)) return;
    ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
    if (count <= 0) return;
    head.append(buffer, static_cast<size_t>(count));
  }
  std::string response;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the answer goes out, so a client holding its response can already find the
    // request in requests(). Stalled requests are recorded as well.
    requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
    auto found = responses_.find(pathOf(head));
    // The response is copied, so sending needs no lock. The 404 call is qualified because the
    // local variable hides the function of the same name.
    response = found != responses_.end()
                   ? found->second
                   : HttpTestServer::response(404, "Not Found", "<html><body>Not Found</body></html>\r\n");
  }
  if (stalling_) {
    // Held until the client gives up (its close reads as end of data).
    while (waitReadable(connection, stopping_) && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
    return;
  }
  size_t sent = 0;
  while (sent < response.size()) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a vanished client
    // into an error instead of a SIGPIPE.
    ssize_t count = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) return;
    sent += static_cast<size_t>(count);
  }
  ::shutdown(connection, SHUT_WR);
  // Let the client read everything before the connection closes.
  while (waitReadable(connection, stopping_) && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
  }
}

int closedPort() {
  int port = 0;
  int fd = boundLoopbackSocket(port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace zindle::testing
