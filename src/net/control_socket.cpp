#include "net/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "net/accept_back_off.h"
#include "net/control_protocol.h"

namespace zindle {

namespace {

// A client that stops reading must not hold the operator's commands for
// long: a write that cannot finish within this ends the connection.
constexpr int kSendLimitSeconds = 5;

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Whether a process still accepts connections on the socket file.
bool answersOnSocket(const sockaddr_un& address) {
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return live;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    sent += static_cast<size_t>(count);
  }
  return true;
}

// An answer is one line of the reply: a line end inside it would end it
// early, an empty one would end the reply, and one that reads as a status
// line would tell the wrong outcome.
std::string answerLine(const std::string& answer) {
  std::string line;
  for (char c : answer) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  if (line.empty() || line == kControlDone || line == kControlFailed) line.insert(0, 1, ' ');
  line.push_back('\n');
  return line;
}

std::string replyBytes(const ControlSocket::Reply& reply) {
  std::string bytes;
  for (const std::string& answer : reply.answers) bytes += answerLine(answer);
  bytes += reply.failed ? kControlFailed : kControlDone;
  bytes += "\n\n";
  return bytes;
}

}  // namespace

ControlSocket::~ControlSocket() {
  removeFile();
  if (listener_ >= 0) ::close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void ControlSocket::stop() {
  if (wake_[1] < 0) return;
  const char byte = 1;
  ssize_t written = ::write(wake_[1], &byte, 1);
  (void)written;
}

ControlSocket::OpenResult ControlSocket::open(const std::string& path) {
  sockaddr_un address{};
  if (!fillAddress(path, address)) {
    error_ = "the path is empty or too long for a socket";
    return OpenResult::failed;
  }
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      error_ = "a file that is not a socket has that name";
      return OpenResult::failed;
    }
    if (answersOnSocket(address)) {
      error_ = "another server is using it";
      return OpenResult::inUse;
    }
    // Nobody answers: left behind by a server that did not end cleanly.
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || (wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC) != 0)) {
    error_ = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return OpenResult::failed;
  }
  // Made with no permission for group and others from the first moment, so
  // no other user can connect between the bind and the chmod.
  const mode_t previousMask = ::umask(0177);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int bindError = errno;
  ::umask(previousMask);
  if (!bound || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
    error_ = std::strerror(bound ? errno : bindError);
    if (bound) ::unlink(path.c_str());
    ::close(fd);
    return OpenResult::failed;
  }
  struct stat made {};
  if (::lstat(path.c_str(), &made) == 0) {
    device_ = made.st_dev;
    inode_ = made.st_ino;
  }
  listener_ = fd;
  path_ = path;
  return OpenResult::opened;
}

void ControlSocket::removeFile() {
  if (path_.empty()) return;
  struct stat current {};
  // Another server may have replaced a file this one believed stale; only
  // the file made here is removed.
  if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == device_ && current.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  path_.clear();
}

void ControlSocket::serve(const LineRunner& run, DescriptorShortage* shortage) {
  // Stop and re-open signals belong to the main thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // So that top -H and /proc tell it from the main thread.
  pthread_setname_np(pthread_self(), "control socket");

  std::vector<Client> clients;
  std::vector<pollfd> polled;
  AcceptBackOff backOff;
  while (listener_ >= 0) {
    const int64_t now = steadyMs();
    const bool listening = backOff.mayTry(now);
    polled.clear();
    // Out of the set while no descriptor is free, or the connection waiting
    // in its queue would end every poll at once.
    polled.push_back({listening ? listener_ : -1, POLLIN, 0});
    for (const Client& client : clients) polled.push_back({client.fd, POLLIN, 0});
    polled.push_back({wake_[0], POLLIN, 0});
    if (::poll(polled.data(), polled.size(), backOff.pollTimeoutMs(now)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (polled.back().revents != 0) break;
    // Clients first, by their position in the poll set, then new arrivals.
    std::vector<Client> kept;
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& client = clients[i];
      const bool ready = polled[i + 1].revents != 0;
      if (ready && !serveClient(client, run)) {
        ::close(client.fd);
        continue;
      }
      kept.push_back(std::move(client));
    }
    clients = std::move(kept);
    if (polled[0].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (shortage != nullptr) shortage->noteIfShortage(error);
        // A connection given up before it was taken costs nothing to pass
        // over; any other failure (no descriptor, no memory) would repeat at
        // once.
        if (error != EAGAIN && error != EINTR && error != ECONNABORTED) {
          backOff.failed(steadyMs());
        }
        continue;
      }
      backOff.succeeded();
      if (clients.size() >= kMaxClients) {
        ::close(fd);
        continue;
      }
      timeval limit{kSendLimitSeconds, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      clients.push_back(Client{fd, std::string()});
    }
  }
  for (const Client& client : clients) ::close(client.fd);
}

bool ControlSocket::serveClient(Client& client, const LineRunner& run) {
  char buffer[1024];
  ssize_t count = ::recv(client.fd, buffer, sizeof buffer, 0);
  if (count < 0 && errno == EINTR) return true;
  const bool ended = count <= 0;
  if (!ended) client.pending.append(buffer, static_cast<size_t>(count));
  // A last line without its line end still counts once the client is done.
  if (ended && !client.pending.empty()) client.pending.push_back('\n');
  size_t end;
  while ((end = client.pending.find('\n')) != std::string::npos) {
    std::string line = client.pending.substr(0, end);
    client.pending.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!sendAll(client.fd, replyBytes(run(line)))) return false;
  }
  return !ended && client.pending.size() <= kMaxLineBytes;
}

}  // namespace zindle
