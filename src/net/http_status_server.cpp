#include "net/http_status_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace zindle {

namespace {

// httplib's own pool queues every accepted connection without bound. This
// one holds a few; past them the accepting thread does the work itself,
// which stops it accepting until that connection is done.
class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool() {
    for (int i = 0; i < HttpStatusServer::kWorkerThreads; ++i) threads_.emplace_back([this] { work(); });
  }

  void enqueue(std::function<void()> job) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (jobs_.size() < static_cast<size_t>(HttpStatusServer::kWaitingConnections)) {
        jobs_.push_back(std::move(job));
        ready_.notify_one();
        return;
      }
    }
    job();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  void work() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

struct HttpStatusServer::Impl {
  httplib::Server http;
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
  httplib::Server& http = impl_->http;
  http.new_task_queue = [] { return new BoundedPool(); };
  http.set_read_timeout(kTimeoutSeconds, 0);
  http.set_write_timeout(kTimeoutSeconds, 0);
  http.set_keep_alive_max_count(1);
  http.set_payload_max_length(1024);
  // httplib would share the port with SO_REUSEPORT: a second server would
  // then start on a port in use and answer for the first at random.
  http.set_socket_options([](int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  for (HttpRoute& route : routes) {
    http.Get(route.path, [answer = std::move(route.answer)](const httplib::Request&, httplib::Response& response) {
      HttpAnswer made = answer();
      response.status = made.status;
      response.set_header("Cache-Control", "no-store");
      // Sent as it is, never compressed: httplib would compress for a browser
      // at brotli's highest quality, milliseconds of CPU for every refresh.
      // (A body given with its length by a provider is left alone.)
      auto body = std::make_shared<const std::string>(std::move(made.body));
      response.set_content_provider(
          body->size(), made.contentType,
          [body](size_t offset, size_t length, httplib::DataSink& sink) {
            return sink.write(body->data() + offset, std::min(length, body->size() - offset));
          });
    });
  }
  if (!http.bind_to_port(address.c_str(), port)) {
    error = "cannot listen on " + address + ":" + std::to_string(port);
    return false;
  }
  return true;
}

void HttpStatusServer::serve() { impl_->http.listen_after_bind(); }

void HttpStatusServer::stop() { impl_->http.stop(); }

}  // namespace zindle
