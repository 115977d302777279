#include "platform/linux/netlink_linux.hpp"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

namespace trelk::linux_nl {

namespace {

struct Socket {
  mnl_socket* s = mnl_socket_open(NETLINK_ROUTE);
  ~Socket() {
    if (s) mnl_socket_close(s);
  }
};

int on_message(const nlmsghdr* header, void* data) {
  (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(header);
  return MNL_CB_OK;
}

}  // namespace

bool request(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t body_size,
             const std::function<void(const nlmsghdr*)>& each) {
  Socket sock;
  if (!sock.s || mnl_socket_bind(sock.s, 0, MNL_SOCKET_AUTOPID) < 0) return false;

  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = NLM_F_REQUEST | flags;
  const auto seq = static_cast<std::uint32_t>(time(nullptr));
  header->nlmsg_seq = seq;
  std::memcpy(mnl_nlmsg_put_extra_header(header, body_size), body, body_size);

  if (mnl_socket_sendto(sock.s, header, header->nlmsg_len) < 0) return false;
  const unsigned port = mnl_socket_get_portid(sock.s);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock.s, buffer.data(), buffer.size());
    if (n < 0) return false;
    int rc = mnl_cb_run(buffer.data(), static_cast<size_t>(n), seq, port, on_message,
                        const_cast<std::function<void(const nlmsghdr*)>*>(&each));
    if (rc < 0) return false;
    if (rc == MNL_CB_STOP) return true;
    if (!(flags & NLM_F_DUMP)) return true;
  }
}

bool dump(std::uint16_t type, const void* body, std::size_t body_size,
          const std::function<void(const nlmsghdr*)>& each) {
  return request(type, NLM_F_DUMP, body, body_size, each);
}

}  // namespace trelk::linux_nl
