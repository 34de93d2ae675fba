#include "forged_junk.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace zindle::bots {

ForgedJunk::ForgedJunk(const sockaddr_in& server, int sources)
    : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), server_(server), sources_(sources > 0 ? sources : 1) {}

ForgedJunk::~ForgedJunk() {
  if (fd_ >= 0) ::close(fd_);
}

in_addr ForgedJunk::source(int64_t i) {
  const auto n = static_cast<uint32_t>(i);
  in_addr address{};
  address.s_addr = htonl((127u << 24) | ((1 + n / (254 * 254)) << 16) | ((n / 254 % 254 + 1) << 8) | (n % 254 + 1));
  return address;
}

int64_t ForgedJunk::send(const std::string& bytes, int64_t count) {
  constexpr int kBatch = 64;
  alignas(cmsghdr) static char controls[kBatch][CMSG_SPACE(sizeof(in_pktinfo))];
  mmsghdr messages[kBatch];
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  int64_t sent = 0;
  while (sent < count) {
    const int batch = static_cast<int>(count - sent < kBatch ? count - sent : kBatch);
    for (int i = 0; i < batch; ++i) {
      std::memset(controls[i], 0, sizeof controls[i]);
      messages[i] = {};
      msghdr& message = messages[i].msg_hdr;
      message.msg_name = &server_;
      message.msg_namelen = sizeof server_;
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = controls[i];
      message.msg_controllen = sizeof controls[i];
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst = source(next_);
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
      next_ = (next_ + 1) % sources_;
    }
    const int taken = ::sendmmsg(fd_, messages, static_cast<unsigned>(batch), MSG_DONTWAIT);
    if (taken <= 0) break;
    sent += taken;
    if (taken < batch) break;
  }
  return sent;
}

}  // namespace zindle::bots
