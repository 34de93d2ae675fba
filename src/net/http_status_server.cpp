#include "net/http_status_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>

#include <microhttpd.h>

#include "base/loaded_symbol.h"
#include "net/worker_pool.h"

namespace zindle {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The few functions of libmicrohttpd the server calls, found when it opens.
struct Mhd {
  decltype(&MHD_start_daemon) startDaemon = nullptr;
  decltype(&MHD_stop_daemon) stopDaemon = nullptr;
  decltype(&MHD_run) run = nullptr;
  decltype(&MHD_get_timeout) getTimeout = nullptr;
  decltype(&MHD_get_daemon_info) getDaemonInfo = nullptr;
  decltype(&MHD_get_connection_info) getConnectionInfo = nullptr;
  decltype(&MHD_get_connection_values) getConnectionValues = nullptr;
  decltype(&MHD_lookup_connection_value) lookupConnectionValue = nullptr;
  decltype(&MHD_create_response_from_buffer_with_free_callback_cls) createResponse = nullptr;
  decltype(&MHD_create_response_from_callback) createStreamResponse = nullptr;
  decltype(&MHD_add_response_header) addResponseHeader = nullptr;
  decltype(&MHD_queue_response) queueResponse = nullptr;
  decltype(&MHD_destroy_response) destroyResponse = nullptr;
  decltype(&MHD_suspend_connection) suspendConnection = nullptr;
  decltype(&MHD_resume_connection) resumeConnection = nullptr;
};


// Loaded once for the process and never unloaded: the daemon's code must
// outlive it.
bool loadMhd(Mhd& mhd, std::string& error) {
  void* library = ::dlopen("libmicrohttpd.so.12", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    error = std::string("cannot load libmicrohttpd: ") + (why != nullptr ? why : "not found");
    return false;
  }
  if (findSymbol(library, "MHD_start_daemon", mhd.startDaemon) &&
      findSymbol(library, "MHD_stop_daemon", mhd.stopDaemon) && findSymbol(library, "MHD_run", mhd.run) &&
      findSymbol(library, "MHD_get_timeout", mhd.getTimeout) &&
      findSymbol(library, "MHD_get_daemon_info", mhd.getDaemonInfo) &&
      findSymbol(library, "MHD_get_connection_info", mhd.getConnectionInfo) &&
      findSymbol(library, "MHD_get_connection_values", mhd.getConnectionValues) &&
      findSymbol(library, "MHD_lookup_connection_value", mhd.lookupConnectionValue) &&
      findSymbol(library, "MHD_create_response_from_buffer_with_free_callback_cls", mhd.createResponse) &&
      findSymbol(library, "MHD_create_response_from_callback", mhd.createStreamResponse) &&
      findSymbol(library, "MHD_add_response_header", mhd.addResponseHeader) &&
      findSymbol(library, "MHD_queue_response", mhd.queueResponse) &&
      findSymbol(library, "MHD_destroy_response", mhd.destroyResponse) &&
      findSymbol(library, "MHD_suspend_connection", mhd.suspendConnection) &&
      findSymbol(library, "MHD_resume_connection", mhd.resumeConnection)) {
    return true;
  }
  error = "libmicrohttpd lacks a function the status server needs (0.9.73 or later is)";
  return false;
}

// A listening socket of our own rather than libmicrohttpd's: a port in use
// is then told apart, and no SO_REUSEPORT lets a second server share it and
// answer for the first at random.
int listenOn(const in_addr& address, int port, std::string& error, const std::string& where) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot listen on " + where + ": " + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr = address;
  bound.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 || ::listen(fd, 64) != 0) {
    const int reason = errno;
    ::close(fd);
    error = "cannot listen on " + where + ": " + std::strerror(reason);
    return -1;
  }
  return fd;
}

// Hands a suspended connection back to the serving thread. Out of its own
// thread libmicrohttpd has no channel of its own to be woken by, so the
// serving thread's wake-up is signalled too, for its next MHD_run to take
// the connection up again.
struct Resumer {
  const Mhd* mhd = nullptr;
  int wake = -1;
  void resume(MHD_Connection* connection) const {
    mhd->resumeConnection(connection);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
  }
};

// An off-thread answer between the request and the worker that makes it.
struct Deferred {
  std::mutex mutex;
  bool done = false;
  HttpAnswer answer;
};

// A streamed body's next piece, made by a worker while the connection waits.
struct PieceMaker {
  explicit PieceMaker(HttpBodyStream made) : stream(std::move(made)) {}
  HttpBodyStream stream;
  std::mutex mutex;
  bool asked = false;
  bool ready = false;
  bool good = true;
  std::string next;
};

// A streamed body between the library's calls for more: the piece being
// sent and how much of it has left. Off the serving thread, a piece is asked
// of a worker and the connection suspended until it is there.
struct StreamState {
  HttpBodyStream stream;
  std::string piece;
  size_t sent = 0;
  bool known = false;
  uint64_t size = 0;
  // Off-thread only.
  std::shared_ptr<PieceMaker> maker;
  MHD_Connection* connection = nullptr;
  const Mhd* mhd = nullptr;
  const Resumer* resumer = nullptr;
  WorkerPool* workers = nullptr;

  // 1: a piece is there; 0: one is being made, the connection suspended
  // until it is; -1: the stream failed.
  int takePiece() {
    if (!maker) return stream(piece) ? 1 : -1;
    std::unique_lock<std::mutex> lock(maker->mutex);
    if (maker->ready) {
      maker->ready = false;
      piece = std::move(maker->next);
      maker->next.clear();
      return maker->good ? 1 : -1;
    }
    if (maker->asked) return 0;
    maker->asked = true;
    lock.unlock();
    // Suspended before the job exists, so that its resume always finds the
    // connection suspended.
    mhd->suspendConnection(connection);
    workers->post([made = maker, connection = connection, resumer = resumer] {
      std::string next;
      const bool good = made->stream(next);
      {
        std::lock_guard<std::mutex> madeLock(made->mutex);
        made->next = std::move(next);
        made->good = good;
        made->asked = false;
        made->ready = true;
      }
      resumer->resume(connection);
    });
    return 0;
  }

  static ssize_t read(void* cls, uint64_t position, char* buffer, size_t most) {
    auto& self = *static_cast<StreamState*>(cls);
    if (self.known && position >= self.size) return MHD_CONTENT_READER_END_OF_STREAM;
    if (self.sent == self.piece.size()) {
      self.sent = 0;
      self.piece.clear();
      const int taken = self.takePiece();
      if (taken == 0) return 0;
      if (taken < 0) return MHD_CONTENT_READER_END_WITH_ERROR;
      // A known size that the stream ends short of is a cut answer, never a
      // short one the client would take as whole.
      if (self.piece.empty()) return self.known ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
    }
    size_t count = std::min(most, self.piece.size() - self.sent);
    if (self.known) count = static_cast<size_t>(std::min<uint64_t>(count, self.size - position));
    std::memcpy(buffer, self.piece.data() + self.sent, count);
    self.sent += count;
    return static_cast<ssize_t>(count);
  }
  static void release(void* cls) { delete static_cast<StreamState*>(cls); }
};

// The library's buffer for a streamed body, one per answer in flight.
constexpr size_t kStreamBlockBytes = 16 * 1024;

}  // namespace

struct HttpStatusServer::Impl {
  // A connection between its start and its close, with the moment by which
  // its current request must have been answered.
  struct Watched {
    MHD_Connection* connection;
    int fd;
    SteadyClock::time_point deadline;
    bool ended;
  };

  Mhd mhd;
  MHD_Daemon* daemon = nullptr;
  std::vector<HttpRoute> routes;
  // Destroyed before the daemon is stopped: their jobs resume connections.
  std::unique_ptr<WorkerPool> workers;
  int wake = -1;
  Resumer resumer;
  std::atomic<bool> stopping{false};
  // Touched only on the serving thread, inside MHD_run's callbacks and
  // between its calls.
  std::vector<Watched> watched;
  // A connection closed during the last MHD_run. At the connection limit
  // the library stops listening, and takes the listening socket back into
  // its epoll set only at the start of the next MHD_run: without one at
  // once, nothing would wake the thread to accept again.
  bool runAgain = false;

  ~Impl() {
    workers.reset();
    if (daemon != nullptr) mhd.stopDaemon(daemon);
    if (wake >= 0) ::close(wake);
  }

  static SteadyClock::time_point deadlineFromNow() {
    return SteadyClock::now() + std::chrono::seconds(kRequestSeconds);
  }

  Watched* find(MHD_Connection* connection) {
    const auto found = std::find_if(watched.begin(), watched.end(),
                                    [connection](const Watched& w) { return w.connection == connection; });
    return found == watched.end() ? nullptr : &*found;
  }

  static void onConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
    Impl& self = *static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = self.mhd.getConnectionInfo(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) self.watched.push_back({connection, info->connect_fd, deadlineFromNow(), false});
    } else {
      std::erase_if(self.watched, [connection](const Watched& w) { return w.connection == connection; });
      self.runAgain = true;
    }
  }

  // A request answered: the next one on the same connection has its own 5 s.
  static void onCompleted(void* cls, MHD_Connection* connection, void** requestState, MHD_RequestTerminationCode) {
    Impl& self = *static_cast<Impl*>(cls);
    if (Watched* w = self.find(connection)) w->deadline = deadlineFromNow();
    // An off-thread answer's own part; the worker may hold the rest a little longer.
    if (*requestState != nullptr && *requestState != &self) {
      delete static_cast<std::shared_ptr<Deferred>*>(*requestState);
    }
    *requestState = nullptr;
  }

  // Ends the connections past their deadline. libmicrohttpd has no call to
  // close one from outside, so the socket is shut down: the library sees
  // the end at once and closes the connection itself. This runs on the
  // serving thread between MHD_run calls, and a connection leaves the list
  // (closed notification) before the library closes its descriptor, so a
  // descriptor shut down here is still that connection's, never a reused one.
  void endOverdue() {
    const auto now = SteadyClock::now();
    for (Watched& w : watched) {
      if (w.ended || w.deadline > now) continue;
      ::shutdown(w.fd, SHUT_RDWR);
      w.ended = true;
    }
  }

  // How long serve() may wait: until libmicrohttpd's next time-out or the
  // next deadline, whichever comes first; -1 for no limit.
  int waitMs() {
    if (runAgain) return 0;
    int64_t wait = -1;
    MHD_UNSIGNED_LONG_LONG libraryWait = 0;
    if (mhd.getTimeout(daemon, &libraryWait) == MHD_YES) {
      wait = static_cast<int64_t>(std::min<MHD_UNSIGNED_LONG_LONG>(libraryWait, INT32_MAX));
    }
    const auto now = SteadyClock::now();
    for (const Watched& w : watched) {
      if (w.ended) continue;
      // Rounded up, so that the wake-up finds the deadline passed.
      const int64_t left =
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(w.deadline - now).count());
      if (wait < 0 || left < wait) wait = left;
    }
    return static_cast<int>(wait);
  }

  MHD_Result answer(MHD_Connection* connection, int status, const std::string& contentType, std::string body,
                    bool close) {
    auto* owned = new std::string(std::move(body));
    MHD_Response* response = mhd.createResponse(owned->size(), owned->data(),
                                                [](void* text) { delete static_cast<std::string*>(text); }, owned);
    if (response == nullptr) {
      delete owned;
      return MHD_NO;
    }
    return queue(connection, status, contentType, response, close);
  }

  MHD_Result answer(MHD_Connection* connection, HttpAnswer made, bool offThread = false) {
    if (!made.stream) return answer(connection, made.status, made.contentType, std::move(made.body), false);
    auto* state = new StreamState{};
    state->known = made.bodySize >= 0;
    state->size = made.bodySize >= 0 ? static_cast<uint64_t>(made.bodySize) : 0;
    if (offThread) {
      state->maker = std::make_shared<PieceMaker>(std::move(made.stream));
      state->connection = connection;
      state->mhd = &mhd;
      state->resumer = &resumer;
      state->workers = workers.get();
    } else {
      state->stream = std::move(made.stream);
    }
    MHD_Response* response = mhd.createStreamResponse(state->known ? state->size : MHD_SIZE_UNKNOWN,
                                                      kStreamBlockBytes, &StreamState::read, state,
                                                      &StreamState::release);
    if (response == nullptr) {
      delete state;
      return MHD_NO;
    }
    return queue(connection, made.status, made.contentType, response, false);
  }

  MHD_Result queue(MHD_Connection* connection, int status, const std::string& contentType, MHD_Response* response,
                   bool close) {
    mhd.addResponseHeader(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType.c_str());
    mhd.addResponseHeader(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    if (close) mhd.addResponseHeader(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = mhd.queueResponse(connection, static_cast<unsigned int>(status), response);
    mhd.destroyResponse(response);
    return queued;
  }

  // Called once when the headers are in, again for each piece of a body and
  // once at its end. Refusals are sent at the first call and close the
  // connection; an answer is sent at the last, since one queued before the
  // library has looked for a body makes it close the connection too, and
  // kept-alive connections save a browser's refreshes a handshake each.
  static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                              const char*, const char*, size_t* uploadSize, void** requestState) {
    Impl& self = *static_cast<Impl*>(cls);
    if (*requestState == nullptr) {
      *requestState = &self;
      return self.refuse(connection, method);
    }
    if (*uploadSize != 0) {
      *uploadSize = 0;
      return MHD_YES;
    }
    if (*requestState != &self) {
      // Resumed: the worker has made the answer.
      const std::shared_ptr<Deferred>& deferred = *static_cast<std::shared_ptr<Deferred>*>(*requestState);
      std::lock_guard<std::mutex> lock(deferred->mutex);
      if (!deferred->done) return MHD_NO;
      return self.answer(connection, std::move(deferred->answer), true);
    }
    // Sent as it is, never compressed, with its length: compressing every
    // refresh for a browser would cost milliseconds of CPU each.
    const std::string_view path = url;
    for (const HttpRoute& route : self.routes) {
      if (route.answerRest || route.path != path) continue;
      if (route.offThread) return self.defer(connection, requestState, route.answer);
      return self.answer(connection, route.answer());
    }
    for (const HttpRoute& route : self.routes) {
      if (route.answerRest && path.size() > route.path.size() && path.starts_with(route.path)) {
        std::string rest(path.substr(route.path.size()));
        if (route.offThread) {
          return self.defer(connection, requestState,
                            [made = route.answerRest, rest = std::move(rest)] { return made(rest); });
        }
        return self.answer(connection, route.answerRest(rest));
      }
    }
    return self.answer(connection, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8", "Not found.\n", false);
  }

  // Hands the answer to a worker and suspends the connection until it is
  // made; the library then calls onRequest again, which sends it.
  MHD_Result defer(MHD_Connection* connection, void** requestState, std::function<HttpAnswer()> make) {
    auto* deferred = new std::shared_ptr<Deferred>(std::make_shared<Deferred>());
    *requestState = deferred;
    mhd.suspendConnection(connection);
    workers->post([made = *deferred, make = std::move(make), connection, this] {
      HttpAnswer answer = make();
      {
        std::lock_guard<std::mutex> lock(made->mutex);
        made->answer = std::move(answer);
        made->done = true;
      }
      resumer.resume(connection);
    });
    return MHD_YES;
  }

  // Headers past the limits, a method other than GET (or HEAD), or a body:
  // refused at once. MHD_YES lets the request go on.
  MHD_Result refuse(MHD_Connection* connection, const char* method) {
    const MHD_ConnectionInfo* size = mhd.getConnectionInfo(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    const int lines = mhd.getConnectionValues(connection, MHD_HEADER_KIND, nullptr, nullptr);
    if (size == nullptr || size->header_size > kMaxHeaderBytes || lines < 0 ||
        static_cast<size_t>(lines) > kMaxHeaderLines) {
      return answer(connection, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "text/plain; charset=utf-8",
                    "Request headers too large.\n", true);
    }
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
      return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "Only GET is served.\n",
                    true);
    }
    const char* length = mhd.lookupConnectionValue(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if ((length != nullptr && std::strcmp(length, "0") != 0) ||
        mhd.lookupConnectionValue(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr) {
      return answer(connection, MHD_HTTP_CONTENT_TOO_LARGE, "text/plain; charset=utf-8", "No body is read.\n", true);
    }
    return MHD_YES;
  }
};

HttpStatusServer::HttpStatusServer() : impl_(std::make_unique<Impl>()) {}

HttpStatusServer::~HttpStatusServer() = default;

bool HttpStatusServer::open(const std::string& address, int port, std::vector<HttpRoute> routes,
                            std::string& error) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
    error = "not an IPv4 address: " + address;
    return false;
  }
  Impl& impl = *impl_;
  if (!loadMhd(impl.mhd, error)) return false;
  impl.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl.resumer = Resumer{&impl.mhd, impl.wake};
  const int listening = listenOn(parsed, port, error, address + ":" + std::to_string(port));
  if (listening < 0) return false;
  impl.routes = std::move(routes);
  // No thread of its own: serve() drives it. No error log: it would write
  // to the server's console.
  // Suspending and resuming a connection is what lets a worker make an
  // answer while the serving thread goes on.
  impl.daemon = impl.mhd.startDaemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, &Impl::onRequest, &impl,
      MHD_OPTION_LISTEN_SOCKET, listening,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(kMaxConnections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned int>(kMaxConnectionsPerAddress),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionBufferBytes,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(kIdleSeconds),
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, &impl,
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, &impl,
      MHD_OPTION_END);
  if (impl.daemon == nullptr || impl.wake < 0) {
    // Whether the library closed the socket it was given is not said, so
    // it is left open rather than closed twice: start-up ends here anyway.
    error = "cannot start the HTTP server on " + address + ":" + std::to_string(port);
    return false;
  }
  return true;
}

void HttpStatusServer::serve() {
  Impl& impl = *impl_;
  if (impl.daemon == nullptr) return;
  const MHD_DaemonInfo* info = impl.mhd.getDaemonInfo(impl.daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (info == nullptr) return;
  impl.workers = std::make_unique<WorkerPool>();
  if (std::any_of(impl.routes.begin(), impl.routes.end(), [](const HttpRoute& route) { return route.offThread; })) {
    impl.workers->start(kWorkers);
  }
  pollfd waitOn[2] = {{info->epoll_fd, POLLIN, 0}, {impl.wake, POLLIN, 0}};
  while (!impl.stopping.load()) {
    if (::poll(waitOn, 2, impl.waitMs()) < 0 && errno != EINTR) break;
    if ((waitOn[1].revents & POLLIN) != 0) {
      // A worker's resume (or the stop): taken, so that the next poll waits again.
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t taken = ::read(impl.wake, &count, sizeof count);
    }
    impl.runAgain = false;
    impl.mhd.run(impl.daemon);
    impl.endOverdue();
  }
}

void HttpStatusServer::stop() {
  impl_->stopping.store(true);
  if (impl_->wake >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(impl_->wake, &one, sizeof one);
  }
}

}  // namespace zindle

