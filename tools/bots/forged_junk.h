// Junk datagrams from many forged sources (--junk-sources=N): one socket
// that sends each datagram from another address of 127.0.0.0/8, chosen with
// IP_PKTINFO, so that thousands of strangers cost no descriptors. Loopback
// only: the kernel lets a socket speak from any local address, and every
// address of 127.0.0.0/8 is local.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace zindle::bots {

class ForgedJunk {
 public:
  ForgedJunk(const sockaddr_in& server, int sources);
  ~ForgedJunk();
  ForgedJunk(const ForgedJunk&) = delete;
  ForgedJunk& operator=(const ForgedJunk&) = delete;

  // Sends count datagrams of the bytes, each from the next source in turn,
  // in batches; returns how many the kernel took.
  int64_t send(const std::string& bytes, int64_t count);

  // Source i (0-based) of n: 127.1.0.1 and up, skipping x.y.z.0 and .255.
  static in_addr source(int64_t i);

 private:
  int fd_ = -1;
  sockaddr_in server_{};
  int sources_;
  int64_t next_ = 0;
};

}  // namespace zindle::bots
