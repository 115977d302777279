#pragma once
// A small rtnetlink dump helper over libmnl: one socket per request, so callers on
// any thread (or in another network namespace, entered by setns) need no sharing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <linux/netlink.h>

namespace trelk::linux_nl {

// Sends `type` with the header `body` (ifinfomsg, rtmsg, ifaddrmsg) as a dump
// request and calls `each` for every message of the answer. False when the socket,
// the send or an answer failed.
bool dump(std::uint16_t type, const void* body, std::size_t body_size,
          const std::function<void(const nlmsghdr*)>& each);

// Same, for one request that is not a dump (such as RTM_GETLINK by index).
bool request(std::uint16_t type, std::uint16_t flags, const void* body, std::size_t body_size,
             const std::function<void(const nlmsghdr*)>& each);

// The receive buffer of one exchange: the size libmnl advises for dumps, which the
// kernel fills with messages of up to 32 KiB.
inline constexpr std::size_t kNetlinkBuffer = 32768;

// Sends `message` (a whole request: header, body and attributes) on a new socket of
// `protocol` (NETLINK_ROUTE, NETLINK_GENERIC) and calls `each` for every message
// of the answer. 0, or the errno of the socket, the send or an error answer
// (EOPNOTSUPP, ENOENT...).
int exchange(int protocol, nlmsghdr* message, const std::function<void(const nlmsghdr*)>& each);

}  // namespace trelk::linux_nl
