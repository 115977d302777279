/*
 * Runs one netlink request and its answer on a fresh libmnl socket per call, handing each answer
 * message to a std::function callback. request builds a header plus fixed body for NETLINK_ROUTE,
 * and dump adds NLM_F_DUMP to it; both go through exchange.
 */
#include "platform/linux/netlink_linux.hpp"

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace trelk::linux_nl {

namespace {

struct Socket {
  explicit Socket(int protocol) : s(mnl_socket_open(protocol)) {}
  ~Socket() {
    if (s) mnl_socket_close(s);
  }
  mnl_socket* s;
};

// Bridges libmnl's C callback to the std::function passed through data, and always returns
// MNL_CB_OK so every message is seen.
int on_message(const nlmsghdr* header, void* data) {
  (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(header);
  return MNL_CB_OK;
}

}  // namespace

int exchange(int protocol, nlmsghdr* message, const std::function<void(const nlmsghdr*)>& each) {
  Socket sock(protocol);
  if (!sock.s || mnl_socket_bind(sock.s, 0, MNL_SOCKET_AUTOPID) < 0) return errno ? errno : EIO;
  // An atomic counter seeded from the clock gives each exchange in the process its own sequence
  // number; mnl_cb_run drops answers whose sequence or port differ.
  static std::atomic<std::uint32_t> next_seq{static_cast<std::uint32_t>(time(nullptr))};
  const std::uint32_t seq = next_seq++;
  message->nlmsg_seq = seq;
  message->nlmsg_flags |= NLM_F_REQUEST;
  const bool dump = (message->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  if (mnl_socket_sendto(sock.s, message, message->nlmsg_len) < 0) return errno ? errno : EIO;

  std::vector<char> buffer(kNetlinkBuffer);
  const unsigned port = mnl_socket_get_portid(sock.s);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock.s, buffer.data(), buffer.size());
    if (n < 0) return errno ? errno : EIO;
    // Cleared so a stale errno is not returned when mnl_cb_run fails without setting one.
    errno = 0;
    int rc = mnl_cb_run(buffer.data(), static_cast<size_t>(n), seq, port, on_message,
                        const_cast<std::function<void(const nlmsghdr*)>*>(&each));
    // An error answer comes back as -1 with its code in errno.
    if (rc < 0) return errno ? errno : EIO;
    // A dump keeps reading until its done message makes mnl_cb_run return MNL_CB_STOP; any other
    // request ends after its first read.
    if (rc == MNL_CB_STOP || !dump) return 0;
  }
}

bool request(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t body_size,
             const std::function<void(const nlmsghdr*)>& each) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = NLM_F_REQUEST | flags;
  std::memcpy(mnl_nlmsg_put_extra_header(header, body_size), body, body_size);
  return exchange(NETLINK_ROUTE, header, each) == 0;
}

bool dump(std::uint16_t type, const void* body, std::size_t body_size,
          const std::function<void(const nlmsghdr*)>& each) {
  return request(type, NLM_F_DUMP, body, body_size, each);
}

}  // namespace trelk::linux_nl
