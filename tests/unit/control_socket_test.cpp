#include "net/control_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "net/accept_back_off.h"
#include "working_directory.h"

namespace zindle::testing {
namespace {

// Returns a descriptor the caller must close, or -1 when nobody accepts at that path.
int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // std::string::copy writes no terminator. The zeroed address and the byte held back supply it.
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendBytes(int fd, const std::string& bytes) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
  // the test process. A failed ASSERT leaves only this helper, so the calling test goes on.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// What arrives until the reply holds the given number of empty lines that
// end answers, or the connection ends, or a second passes without a byte.
std::string readReplies(int fd, int replies) {
  std::string bytes;
  auto ended = [&] {
    int count = 0;
    for (size_t at = 0; (at = bytes.find('\n', at)) != std::string::npos; ++at) {
      // A newline counts when it opens the text or follows another newline. "got who\nand
      // more\n\n" therefore holds one ended reply, and a further "\n", the answer without lines,
      // makes it two.
      if (at == 0 || bytes[at - 1] == '\n') ++count;
    }
    return count >= replies;
  };
  while (!ended()) {
    pollfd ready{fd, POLLIN, 0};
    // The second applies to each wait, not to the whole reply, so a slow answer that keeps
    // arriving is still read to its end.
    if (::poll(&ready, 1, 1000) <= 0) break;
    char buffer[512];
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
  }
  return bytes;
}

bool closedByServer(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 1000) <= 0) return false;
  char buffer[64];
  // An orderly end gives 0 and a reset gives -1, and both count as closed. Bytes still arriving or
  // a second of silence mean the connection is open.
  return ::recv(fd, buffer, sizeof buffer, 0) <= 0;
}

// A socket served on a thread with a runner that answers from a table.
class ServedSocket {
 public:
  explicit ServedSocket(const std::string& path) {
    opened = socket.open(path);
    if (opened != ControlSocket::OpenResult::opened) return;
    thread = std::thread([this] {
      socket.serve([this](const std::string& line) {
        lines.push_back(line);
        using Reply = ControlSocket::Reply;
        if (line == "none") return Reply{};
        if (line == "odd") return Reply{{"", "two\nlines", "[ok]", "[failed]", "[ok] "}, false};
        if (line == "bad") return Reply{{"no such thing"}, true};
        return Reply{{"got " + line, "and more"}, false};
      }, &shortage);
    });
  }
  ~ServedSocket() {
    socket.stop();
    if (thread.joinable()) thread.join();
  }
  ControlSocket socket;
  DescriptorShortage shortage;
  ControlSocket::OpenResult opened = ControlSocket::OpenResult::failed;
  std::vector<std::string> lines;  // read only after the thread has ended
  std::thread thread;
};

TEST(ControlSocket, EachLineIsRunAndItsAnswersEndWithAStatusLineAndAnEmptyLine) {
  InTemporaryDirectory cwd;
  ServedSocket served("control.sock");
  ASSERT_EQ(served.opened, ControlSocket::OpenResult::opened);
  struct stat made {};
  ASSERT_EQ(::stat("control.sock", &made), 0);
  EXPECT_EQ(made.st_mode & 0777, 0600u);
  const int client = connectTo("control.sock");
  ASSERT_GE(client, 0);
  // Two lines in one write, one of them ending in CR LF, and a line cut in
  // two writes. No answer reads as the end of a reply or as its status.
  sendBytes(client, "who\r\nnone\nsa");
  sendBytes(client, "y hi\nodd\nbad\n");
  EXPECT_EQ(readReplies(client, 5),
            "got who\nand more\n[ok]\n\n"
            "[ok]\n\n"
            "got say hi\nand more\n[ok]\n\n"
            " \ntwo lines\n [ok]\n [failed]\n[ok] \n[ok]\n\n"
            "no such thing\n[failed]\n\n");
  ::close(client);
  served.socket.stop();
  served.thread.join();
  EXPECT_EQ(served.lines, (std::vector<std::string>{"who", "none", "say hi", "odd", "bad"}));
}

TEST(ControlSocket, ALineWithoutEndBeyondTheLimitEndsTheConnection) {
  InTemporaryDirectory cwd;
  ServedSocket served("control.sock");
  ASSERT_EQ(served.opened, ControlSocket::OpenResult::opened);
  const int client = connectTo("control.sock");
  ASSERT_GE(client, 0);
  sendBytes(client, std::string(ControlSocket::kMaxLineBytes + 1, 'x'));
  EXPECT_TRUE(closedByServer(client));
  ::close(client);
  // The socket still serves others.
  const int next = connectTo("control.sock");
  sendBytes(next, "who\n");
  EXPECT_EQ(readReplies(next, 1), "got who\nand more\n[ok]\n\n");
  ::close(next);
}

TEST(ControlSocket, ALiveSocketIsLeftAloneAStaleOneReplacedAndAnyOtherFileKept) {
  InTemporaryDirectory cwd;
  {
    ServedSocket live("control.sock");
    ASSERT_EQ(live.opened, ControlSocket::OpenResult::opened);
    ControlSocket second;
    EXPECT_EQ(second.open("control.sock"), ControlSocket::OpenResult::inUse);
    EXPECT_EQ(second.error(), "another server is using it");
  }
  // A socket file nobody answers on, as a killed server leaves it.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string("stale.sock").copy(address.sun_path, sizeof address.sun_path - 1);
  // Bound but never listening, the socket leaves its file behind after the close, and connecting
  // to it is refused.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  EXPECT_EQ(ControlSocket().open("stale.sock"), ControlSocket::OpenResult::opened);

  cwd.write("notes.txt", "mine");
  ControlSocket onFile;
  EXPECT_EQ(onFile.open("notes.txt"), ControlSocket::OpenResult::failed);
  EXPECT_EQ(cwd.read("notes.txt"), "mine");
  // A path of 200 characters doesn't fit the address structure, which holds 108 bytes on Linux.
  EXPECT_EQ(ControlSocket().open(std::string(200, 'p')), ControlSocket::OpenResult::failed);
}

TEST(ControlSocket, AConnectionThatFindsNoDescriptorFreeIsServedOnceOneIs) {
  InTemporaryDirectory cwd;
  ServedSocket served("control.sock");
  ASSERT_EQ(served.opened, ControlSocket::OpenResult::opened);
  // The client's socket is made first; then no descriptor is left for the
  // server to accept it with.
  const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string("control.sock").copy(address.sun_path, sizeof address.sun_path - 1);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  const int lowestFree = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const int sent = connected ? static_cast<int>(::send(client, "who\n", 4, MSG_NOSIGNAL)) : -1;
  // Nothing comes back while no descriptor is free.
  pollfd ready{client, POLLIN, 0};
  const int early = ::poll(&ready, 1, 300);
  ::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(connected);
  EXPECT_EQ(sent, 4);
  EXPECT_EQ(early, 0);
  EXPECT_EQ(readReplies(client, 1), "got who\nand more\n[ok]\n\n");
  ::close(client);
  served.socket.stop();
  served.thread.join();
  EXPECT_TRUE(served.shortage.reportDue(0));
}

TEST(AcceptBackOff, TriesAtMostTenTimesASecondWhileNoDescriptorIsFree) {
  // The serving loop as it runs while every attempt fails: an attempt when
  // one may be made, else a poll that waits as long as it is told.
  AcceptBackOff backOff;
  int attempts = 0;
  for (int64_t now = 0; now < 1000;) {
    if (backOff.mayTry(now)) {
      ++attempts;
      backOff.failed(now);
    } else {
      ASSERT_GT(backOff.pollTimeoutMs(now), 0) << now;
      now += backOff.pollTimeoutMs(now);
    }
  }
  EXPECT_EQ(attempts, 10);
}

TEST(AcceptBackOff, WaitsOnlyUntilTheNextAttemptAndNotAtAllOnceAcceptingWorks) {
  AcceptBackOff backOff;
  EXPECT_TRUE(backOff.mayTry(0));
  EXPECT_EQ(backOff.pollTimeoutMs(0), -1);
  backOff.failed(1000);
  EXPECT_FALSE(backOff.mayTry(1000));
  EXPECT_EQ(backOff.pollTimeoutMs(1030), 70);
  EXPECT_FALSE(backOff.mayTry(1099));
  EXPECT_TRUE(backOff.mayTry(1100));
  EXPECT_EQ(backOff.pollTimeoutMs(1100), -1);
  backOff.failed(1100);
  backOff.succeeded();
  EXPECT_TRUE(backOff.mayTry(1100));
  EXPECT_EQ(backOff.pollTimeoutMs(1100), -1);
}

TEST(ControlSocket, OnlyTheFileItMadeIsRemoved) {
  InTemporaryDirectory cwd;
  ControlSocket first;
  ASSERT_EQ(first.open("control.sock"), ControlSocket::OpenResult::opened);
  first.removeFile();
  EXPECT_FALSE(std::filesystem::exists("control.sock"));
  // Another file took the name since: it stays.
  ControlSocket second;
  ASSERT_EQ(second.open("other.sock"), ControlSocket::OpenResult::opened);
  cwd.write("mine.sock", "x");
  // The rename puts a different file under the name the socket was bound to, so removeFile can't
  // go by the name alone.
  std::filesystem::rename("mine.sock", "other.sock");
  second.removeFile();
  EXPECT_TRUE(std::filesystem::exists("other.sock"));
}

// A socket whose runner hands "slow" lines to the test, which answers them
// when it likes, gives "stuck" lines a short limit and never answers them,
// and answers every other line at once.
class DeferringSocket {
 public:
  explicit DeferringSocket(const std::string& path) {
    opened = socket.open(path);
    if (opened != ControlSocket::OpenResult::opened) return;
    thread = std::thread([this] {
      socket.serve(
          [this](const std::string& line, const ControlSocket::ReplyLater& later) -> ControlSocket::Outcome {
            using Reply = ControlSocket::Reply;
            if (line == "slow" || line == "stuck") {
              std::lock_guard<std::mutex> lock(mutex);
              laters.push_back(later);
              if (line == "slow") return ControlSocket::Deferred{60000, Reply{{"slow: too late"}, true}};
              return ControlSocket::Deferred{200, Reply{{"stuck: too late"}, true}};
            }
            return Reply{{"got " + line}, false};
          },
          nullptr);
    });
  }
  ~DeferringSocket() {
    socket.stop();
    if (thread.joinable()) thread.join();
  }
  // The answer to the n-th deferred line, given from another thread.
  void answer(size_t n, const std::string& text) {
    ControlSocket::ReplyLater later;
    {
      std::lock_guard<std::mutex> lock(mutex);
      later = laters.at(n);
    }
    std::thread([later, text] { later({{text}, false}); }).join();
  }
  size_t deferred() {
    std::lock_guard<std::mutex> lock(mutex);
    return laters.size();
  }

  ControlSocket socket;
  ControlSocket::OpenResult opened = ControlSocket::OpenResult::failed;
  std::mutex mutex;
  std::vector<ControlSocket::ReplyLater> laters;
  std::thread thread;
};

bool waitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

TEST(ControlSocket, ALineAnsweredLaterHoldsNoOtherClientAndItsClientsNextLineWaitsForIt) {
  InTemporaryDirectory cwd;
  DeferringSocket served("control.sock");
  ASSERT_EQ(served.opened, ControlSocket::OpenResult::opened);
  const int slow = connectTo("control.sock");
  ASSERT_GE(slow, 0);
  sendBytes(slow, "slow\nwho\n");
  ASSERT_TRUE(waitUntil([&] { return served.deferred() == 1; }));
  // Another client is answered while the slow line waits, again and again.
  for (int ping = 0; ping < 3; ++ping) {
    const int other = connectTo("control.sock");
    sendBytes(other, "\n");
    EXPECT_EQ(readReplies(other, 1), "got \n[ok]\n\n");
    ::close(other);
  }
  pollfd ready{slow, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 0);
  // The answer comes from another thread; the client's next line follows it.
  served.answer(0, "slow done");
  EXPECT_EQ(readReplies(slow, 2), "slow done\n[ok]\n\ngot who\n[ok]\n\n");
  ::close(slow);
}

TEST(ControlSocket, ALineNotAnsweredWithinItsLimitGetsItsLateReplyAndItsAnswerIsDroppedLater) {
  InTemporaryDirectory cwd;
  ControlSocket::ReplyLater kept;
  {
    DeferringSocket served("control.sock");
    ASSERT_EQ(served.opened, ControlSocket::OpenResult::opened);
    const int client = connectTo("control.sock");
    ASSERT_GE(client, 0);
    sendBytes(client, "stuck\nwho\n");
    EXPECT_EQ(readReplies(client, 2), "stuck: too late\n[failed]\n\ngot who\n[ok]\n\n");
    // The answer, too late, is dropped: the connection carries on as before.
    served.answer(0, "stuck done");
    sendBytes(client, "again\n");
    EXPECT_EQ(readReplies(client, 1), "got again\n[ok]\n\n");
    // A client that goes while its answer is awaited costs nothing either.
    const int gone = connectTo("control.sock");
    sendBytes(gone, "slow\n");
    ASSERT_TRUE(waitUntil([&] { return served.deferred() == 2; }));
    ::close(gone);
    served.answer(1, "slow done");
    sendBytes(client, "still\n");
    EXPECT_EQ(readReplies(client, 1), "got still\n[ok]\n\n");
    ::close(client);
    std::lock_guard<std::mutex> lock(served.mutex);
    kept = served.laters.at(1);
  }
  // And an answer given once the socket is gone.
  kept({{"after the end"}, false});
}

}  // namespace
}  // namespace zindle::testing
