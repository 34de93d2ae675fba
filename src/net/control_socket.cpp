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
#include <algorithm>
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

ControlSocket::LaterReplies::LaterReplies() {
  if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) pipe[0] = pipe[1] = -1;
}

ControlSocket::LaterReplies::~LaterReplies() {
  for (int fd : pipe) {
    if (fd >= 0) ::close(fd);
  }
}

void ControlSocket::serve(const LineRunner& run, DescriptorShortage* shortage) {
  serve(DeferringLineRunner([&run](const std::string& line, const ReplyLater&) -> Outcome { return run(line); }),
        shortage);
}

void ControlSocket::serve(const DeferringLineRunner& run, DescriptorShortage* shortage) {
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
    int timeoutMs = backOff.pollTimeoutMs(now);
    polled.clear();
    // Out of the set while no descriptor is free, or the connection waiting
    // in its queue would end every poll at once.
    polled.push_back({listening ? listener_ : -1, POLLIN, 0});
    for (const Client& client : clients) {
      // A client awaiting an answer is not read meanwhile (its next lines
      // wait in the kernel); out of the set, so that its hang-up cannot end
      // every poll at once either.
      polled.push_back({client.awaited != 0 ? -1 : client.fd, POLLIN, 0});
      if (client.awaited != 0) {
        const int64_t left = std::max<int64_t>(0, client.deadlineMs - now);
        if (timeoutMs < 0 || left < timeoutMs) timeoutMs = static_cast<int>(left);
      }
    }
    polled.push_back({wake_[0], POLLIN, 0});
    polled.push_back({later_->pipe[0], POLLIN, 0});
    if (::poll(polled.data(), polled.size(), timeoutMs) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (polled[polled.size() - 2].revents != 0) break;
    if (polled.back().revents != 0) {
      char drained[64];
      while (::read(later_->pipe[0], drained, sizeof drained) > 0) {
      }
    }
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
    answerAwaited(clients, run, steadyMs());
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
      Client client;
      client.fd = fd;
      clients.push_back(std::move(client));
    }
  }
  for (const Client& client : clients) ::close(client.fd);
}

void ControlSocket::answerAwaited(std::vector<Client>& clients, const DeferringLineRunner& run, int64_t now) {
  std::map<uint64_t, Reply> given;
  {
    std::lock_guard<std::mutex> lock(later_->mutex);
    given.swap(later_->given);
  }
  std::vector<Client> kept;
  for (Client& client : clients) {
    // Each answer may defer the client's next line; a line answered at
    // once leaves no ticket.
    bool open = true;
    while (open && client.awaited != 0) {
      const auto answer = given.find(client.awaited);
      if (answer == given.end() && now < client.deadlineMs) break;
      const Reply reply = answer != given.end() ? answer->second : client.lateReply;
      client.awaited = 0;
      open = sendAll(client.fd, replyBytes(reply)) && runLines(client, run);
    }
    if (!open) {
      ::close(client.fd);
      continue;
    }
    kept.push_back(std::move(client));
  }
  clients = std::move(kept);
  // What is left came too late or for a client gone: dropped.
}

bool ControlSocket::serveClient(Client& client, const DeferringLineRunner& run) {
  char buffer[1024];
  ssize_t count = ::recv(client.fd, buffer, sizeof buffer, 0);
  if (count < 0 && errno == EINTR) return true;
  const bool ended = count <= 0;
  if (!ended) client.pending.append(buffer, static_cast<size_t>(count));
  // A last line without its line end still counts once the client is done.
  if (ended && !client.pending.empty()) client.pending.push_back('\n');
  if (!runLines(client, run)) return false;
  // A client that ended with an answer still due keeps its connection open
  // for it (only its own sending side is shut).
  if (ended && client.awaited == 0) return false;
  return client.pending.size() <= kMaxLineBytes;
}

bool ControlSocket::runLines(Client& client, const DeferringLineRunner& run) {
  size_t end;
  while (client.awaited == 0 && (end = client.pending.find('\n')) != std::string::npos) {
    std::string line = client.pending.substr(0, end);
    client.pending.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const uint64_t ticket = nextTicket_++;
    const std::weak_ptr<LaterReplies> box = later_;
    const ReplyLater later = [box, ticket](Reply reply) {
      const std::shared_ptr<LaterReplies> replies = box.lock();
      if (!replies) return;
      std::lock_guard<std::mutex> lock(replies->mutex);
      replies->given[ticket] = std::move(reply);
      const char byte = 1;
      [[maybe_unused]] const ssize_t written = ::write(replies->pipe[1], &byte, 1);
    };
    Outcome outcome = run(line, later);
    if (Reply* now = std::get_if<Reply>(&outcome)) {
      if (!sendAll(client.fd, replyBytes(*now))) return false;
      continue;
    }
    Deferred& deferred = std::get<Deferred>(outcome);
    client.awaited = ticket;
    client.deadlineMs = steadyMs() + deferred.limitMs;
    client.lateReply = std::move(deferred.lateReply);
  }
  return true;
}

}  // namespace zindle
