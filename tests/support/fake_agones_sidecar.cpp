/*
 * Serves canned sidecar answers over real HTTP and remembers what it was asked. Each request runs
 * through one handler: it runs the path's hook, records the call, then hangs, opens a watch
 * stream, refuses, or lets answer() change the state and reply. Server threads and test threads
 * share that state, so it is read and written under mutex_. State changes made through changed()
 * are appended to changes_ as ready-made lines, which each open watch reads at its own position.
 * Shutdown has to release the waiting handlers before the server thread is joined.
 */
#include "fake_agones_sidecar.h"

#include <algorithm>
#include <httplib.h>

#include "json_fields.h"

namespace zindle::testing {

namespace {

const std::string kPlayers = "/v1beta1/lists/players";

// Escapes quotes, backslashes and control characters; bytes from 0x80 up pass through, so UTF-8
// text stays as it is. The cast to unsigned char in the range test matters where char is signed: a
// byte such as 0xC3 would otherwise be negative and count as a control character.
std::string jsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An error answer as the sidecar's gateway writes it: the gRPC code and a
// message.
std::string error(int code, const std::string& message) {
  return "{\"code\":" + std::to_string(code) + ",\"message\":" + jsonQuoted(message) + "}";
}

}  // namespace

std::string SidecarRecord::field(const std::string& name) const {
  // A body that did not parse and a member that is not there both read as an empty string;
  // answer() looks into fields itself where the difference counts.
  if (!fields) return std::string();
  const auto found = fields->find(name);
  return found == fields->end() ? std::string() : found->second;
}

FakeAgonesSidecar::FakeAgonesSidecar(int port) : http_(std::make_unique<httplib::Server>()) {
  // Hung calls each hold a thread; there are enough for any test.
  http_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    // The time is taken on arrival, before the hook, so a slow hook does not shift it. The values
    // follow the member order of SidecarRecord.
    SidecarRecord call{std::chrono::steady_clock::now(), request.method, request.path,
                       request.get_header_value("Content-Type"), request.body, readJsonFields(request.body)};
    std::function<void()> hook;
    {
      // The hook is copied out under the lock and run without it, because it may call setMode(),
      // allocate() or another method that takes mutex_, which is not recursive.
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = hooks_.find(call.path);
      if (found != hooks_.end()) hook = found->second;
    }
    // The hook runs before the call is seen: a test that waits for the call
    // then reads what its hook found.
    if (hook) hook();
    std::unique_lock<std::mutex> lock(mutex_);
    // Recorded before the mode is looked at, so hung and refused calls count too. The lock is then
    // kept through answer(): whoever sees an answered call in calls_ also sees the state it left.
    calls_.push_back(call);
    if (mode_ == Mode::hang) {
      // The wait gives up mutex_, so other calls go on. Only the destructor sets releasing_; a
      // later setMode() does not free a call that already hangs.
      released_.wait(lock, [this] { return releasing_; });
      return;
    }
    const auto refusal = refusals_.find(call.path);
    if (mode_ == Mode::answer && refusal == refusals_.end() && call.method == "GET" &&
        call.path == "/watch/gameserver") {
      // The stream: the GameServer now, then each change as it comes, for
      // as long as the client reads.
      std::string first = "{\"result\":" + gameServerJson() + "}\n";
      // Taken under the same lock as the first line, so no change is lost or sent twice: with
      // three changes so far, the first line already shows their result and the stream goes on
      // with changes_[3].
      size_t sent = changes_.size();
      response.status = 200;
      // httplib calls the provider after the handler has returned and its lock is gone, hence the
      // copies of first and sent and a lock of its own.
      response.set_chunked_content_provider(
          "application/json", [this, first, sent](size_t, httplib::DataSink& sink) mutable {
            std::unique_lock<std::mutex> watchLock(mutex_);
            ++watching_;
            while (!releasing_ && sink.is_writable()) {
              if (first.empty() && sent == changes_.size()) {
                // The wait is bounded so that the loop looks at is_writable() again even when
                // nothing changes, and a client that left stops counting in watching_.
                changedSignal_.wait_for(watchLock, 50ms);
                continue;
              }
              std::string line;
              // The swap leaves first empty, so it goes out once and later rounds read changes_.
              line.swap(first);
              if (line.empty()) line = changes_[sent++];
              // Written without the lock, so a slow client holds up neither the test nor other
              // calls. The line is a copy, since changes_ may grow and move meanwhile.
              watchLock.unlock();
              const bool written = sink.write(line.data(), line.size());
              watchLock.lock();
              if (!written) break;
            }
            --watching_;
            // False tells httplib to give up the response instead of asking the provider for more.
            return false;
          });
      return;
    }
    // The refuse mode wins over a refused path, and both win over answer(), which then does not
    // run: a refused call leaves the state untouched.
    const Answer answered = mode_ == Mode::refuse              ? Answer{503, error(14, "unavailable")}
                            : refusal != refusals_.end()       ? refusal->second
                                                               : answer(call);
    response.status = answered.status;
    response.set_content(answered.body, "application/json");
  };
  http_->Get(".*", handle);
  http_->Post(".*", handle);
  http_->Put(".*", handle);
  http_->Patch(".*", handle);
  // Bound here and not on the thread, so port() and listening() are settled when the constructor
  // returns. If binding fails, port_ is not positive and no thread starts.
  if (port == 0) {
    port_ = http_->bind_to_any_port("127.0.0.1");
  } else if (http_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ > 0) thread_ = std::thread([this] { http_->listen_after_bind(); });
}

FakeAgonesSidecar::~FakeAgonesSidecar() {
  {
    // Set under the lock so that a handler about to wait cannot miss it. Both groups of waiters
    // must wake before the join, as the server thread waits for its handlers to finish.
    std::lock_guard<std::mutex> lock(mutex_);
    releasing_ = true;
  }
  released_.notify_all();
  changedSignal_.notify_all();
  http_->stop();
  if (thread_.joinable()) thread_.join();
}

void FakeAgonesSidecar::setMode(Mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

// The path alone decides, whatever the method: refusing the players path stops its GET and PATCH,
// but not the calls ending in :addValue or :removeValue.
void FakeAgonesSidecar::refusePath(const std::string& path, int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status == 0) {
    refusals_.erase(path);
  } else {
    refusals_[path] = {status, body};
  }
}

// Adds a line to the watches even when the state was Allocated already, unlike a POST to
// /allocate.
void FakeAgonesSidecar::allocate() {
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = "Allocated";
  changed();
}

// Does not call changed(): open watches see the new name only with the next change.
void FakeAgonesSidecar::setName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name;
}

size_t FakeAgonesSidecar::watching() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watching_;
}

std::string FakeAgonesSidecar::gameServerJson() const {
  // Labels set through the SDK carry its prefix on the GameServer.
  std::string labels;
  for (const auto& [key, value] : labels_) {
    if (!labels.empty()) labels += ',';
    // A label set with key map and value dust appears as agones.dev/sdk-map with value dust.
    labels += jsonQuoted("agones.dev/sdk-" + key);
    labels += ':';
    labels += jsonQuoted(value);
  }
  return "{\"object_meta\":{\"name\":" + jsonQuoted(name_) +
         ",\"namespace\":\"default\",\"labels\":{" + labels + "}},\"status\":{\"state\":" + jsonQuoted(state_) +
         ",\"address\":\"127.0.0.1\",\"ports\":[{\"name\":\"game\",\"port\":6789}]}}";
}

// Call it after the state has been altered: the line is made from the state at this moment and
// stays as it is.
void FakeAgonesSidecar::changed() {
  changes_.push_back("{\"result\":" + gameServerJson() + "}\n");
  changedSignal_.notify_all();
}

// Shares changes_ with the real changes, so the bytes keep their place among them; a watch opened
// later does not get them.
void FakeAgonesSidecar::watchRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  changes_.push_back(bytes);
  changedSignal_.notify_all();
}

void FakeAgonesSidecar::onCall(const std::string& path, std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier hook for the path; an empty function turns it off.
  hooks_[path] = std::move(hook);
}

std::vector<SidecarRecord> FakeAgonesSidecar::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<SidecarRecord> FakeAgonesSidecar::callsTo(const std::string& path) const {
  std::vector<SidecarRecord> found;
  // calls() locks and returns a copy, so the loop needs no lock and this must not be called with
  // mutex_ held.
  for (const SidecarRecord& call : calls()) {
    if (call.path == path) found.push_back(call);
  }
  return found;
}

bool FakeAgonesSidecar::waitForCalls(const std::string& path, size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polled every 10 ms. The count is checked before the deadline, so calls already there succeed
  // even with a zero timeout.
  while (callsTo(path).size() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::map<std::string, std::string> FakeAgonesSidecar::labels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return labels_;
}

std::vector<std::string> FakeAgonesSidecar::players() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return players_;
}

std::string FakeAgonesSidecar::playersCapacity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::to_string(capacity_);
}

std::string FakeAgonesSidecar::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

FakeAgonesSidecar::Answer FakeAgonesSidecar::listAnswer() const {
  // The capacity is a string because the JSON form of protobuf writes 64-bit integers so.
  std::string body = "{\"name\":\"players\",\"capacity\":\"" + std::to_string(capacity_) + "\",\"values\":[";
  for (size_t i = 0; i < players_.size(); ++i) {
    if (i > 0) body += ',';
    body += jsonQuoted(players_[i]);
  }
  body += "]}";
  return {200, body};
}

// Called under mutex_.
FakeAgonesSidecar::Answer FakeAgonesSidecar::answer(const SidecarRecord& call) {
  const bool post = call.method == "POST";
  if (call.method == "GET" && call.path == "/gameserver") return {200, gameServerJson()};
  if (call.method == "GET" && call.path == kPlayers) return listAnswer();
  // The two reads above carry no body and must come first. Everything below can rely on fields
  // being set.
  if (call.contentType != "application/json" || !call.fields) return {400, error(3, "invalid request body")};
  if (post && call.path == "/ready") {
    // Ready again after an allocation is the re-use pattern the server
    // does not follow; the state goes back, as the sidecar's would.
    if (state_ != "Ready") {
      state_ = "Ready";
      changed();
    }
    return {200, "{}"};
  }
  if (post && call.path == "/shutdown") {
    state_ = "Shutdown";
    changed();
    return {200, "{}"};
  }
  if (post && call.path == "/allocate") {
    if (state_ != "Allocated") {
      state_ = "Allocated";
      changed();
    }
    return {200, "{}"};
  }
  if (post && call.path == "/health") return {200, "{}"};
  if (call.method == "PUT" && call.path == "/metadata/label") {
    // Asks whether the members are there, not whether they are filled: an empty value is a valid
    // label.
    if (!call.fields->count("key") || !call.fields->count("value")) return {400, error(3, "key and value wanted")};
    labels_[call.field("key")] = call.field("value");
    changed();
    return {200, "{}"};
  }
  if (call.method == "PATCH" && call.path == kPlayers) {
    const std::string capacity = call.field("capacity");
    // The order protects stoi: only one to four digits reach it, so it neither throws nor
    // overflows. "1000" passes, "1001" and "-1" do not.
    if (capacity.empty() || capacity.size() > 4 || capacity.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(capacity) > 1000) {
      return {400, error(3, "capacity must be a number from 0 to 1000, as a string")};
    }
    capacity_ = std::stoi(capacity);
    // Shrinking drops the players added last: a, b and c with a capacity of 2 leave a and b.
    if (players_.size() > static_cast<size_t>(capacity_)) players_.resize(static_cast<size_t>(capacity_));
    return listAnswer();
  }
  const std::string value = call.field("value");
  const auto present = std::find(players_.begin(), players_.end(), value);
  if (post && call.path == kPlayers + ":addValue") {
    // Looked at before the capacity, so a name already in a full list gets 409, not 400.
    if (present != players_.end()) return {409, error(6, "already exists. Value: " + value + " already in List")};
    if (players_.size() >= static_cast<size_t>(capacity_)) return {400, error(11, "out of range: the list is full")};
    players_.push_back(value);
    return listAnswer();
  }
  if (post && call.path == kPlayers + ":removeValue") {
    if (present == players_.end()) return {404, error(5, "not found. Value: " + value + " not found in List")};
    players_.erase(present);
    return listAnswer();
  }
  return {404, error(5, "Not Found")};
}

}  // namespace zindle::testing
