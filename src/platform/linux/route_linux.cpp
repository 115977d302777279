/*
 * Builds rtnetlink requests with libmnl that add an IPv4 address to an interface, set its MTU, and
 * add or delete IPv4 routes in the main table. Each request is sent on a fresh socket by transact,
 * which waits for the kernel's acknowledgement and returns 0 or an errno. A route's priority is
 * its own metric plus the metric set_interface last stored for its luid, read under mutex_.
 * set_interface must therefore succeed before add_route for that metric to count. delete_route
 * sends the same sum, which matches the added route only while the stored metric is unchanged.
 */
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "platform/linux/tunnel_linux.hpp"

namespace trelk {

namespace {

// Owns one netlink route socket for a single request; `s` is null when opening failed, and the
// destructor closes it on every return path of transact.
struct Socket {
  mnl_socket* s = mnl_socket_open(NETLINK_ROUTE);
  ~Socket() {
    if (s) mnl_socket_close(s);
  }
};

// Sends one request that asks for an acknowledgement; 0 or the errno it got.
std::uint32_t transact(nlmsghdr* header) {
  Socket sock;
  if (!sock.s) return static_cast<std::uint32_t>(errno);
  // AUTOPID lets the kernel choose the port id, read back below so mnl_cb_run only accepts replies
  // addressed to this socket.
  if (mnl_socket_bind(sock.s, 0, MNL_SOCKET_AUTOPID) < 0) return static_cast<std::uint32_t>(errno);
  header->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  // mnl_cb_run rejects replies whose sequence number differs from this one.
  header->nlmsg_seq = static_cast<std::uint32_t>(time(nullptr));
  if (mnl_socket_sendto(sock.s, header, header->nlmsg_len) < 0) {
    return static_cast<std::uint32_t>(errno);
  }
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  const unsigned port = mnl_socket_get_portid(sock.s);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(sock.s, buffer.data(), buffer.size());
    if (n < 0) return static_cast<std::uint32_t>(errno);
    // The acknowledgement is an NLMSG_ERROR with error 0; mnl_cb_run turns a
    // nonzero one into -1 with errno set.
    int rc = mnl_cb_run(buffer.data(), static_cast<size_t>(n), header->nlmsg_seq, port, nullptr,
                        nullptr);
    if (rc < 0) return static_cast<std::uint32_t>(errno);
    // MNL_CB_OK means the batch held no acknowledgement yet, so another datagram is read; the
    // acknowledgement with error 0 gives MNL_CB_STOP.
    if (rc == MNL_CB_STOP) return 0;
  }
}

// An already present address or route reads as kErrorObjectAlreadyExists; 0 and every other errno
// pass through unchanged.
std::uint32_t mapped(std::uint32_t code) {
  return code == EEXIST ? kErrorObjectAlreadyExists : code;
}

// Without a next hop the route is link-scoped and carries no RTA_GATEWAY; with one it has universe
// scope. The protocol field marks the route as this program's, for later cleanup by protocol.
std::uint32_t route_request(std::uint16_t type, std::uint16_t flags, const RouteSpec& route,
                            std::uint32_t priority) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = flags;
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = route.prefix_length;
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = kTrelkRouteProtocol;
  rt->rtm_scope = route.next_hop ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  // Addresses are stored in network order already: put the bytes as they are.
  mnl_attr_put_u32(header, RTA_DST, route.destination);
  if (route.next_hop) mnl_attr_put_u32(header, RTA_GATEWAY, route.next_hop);
  // The luid is used directly as the kernel interface index, cut to 32 bits.
  mnl_attr_put_u32(header, RTA_OIF, static_cast<std::uint32_t>(route.luid));
  mnl_attr_put_u32(header, RTA_PRIORITY, priority);
  return mapped(transact(header));
}

}  // namespace

// A /32 address with NLM_F_EXCL: adding it twice fails with EEXIST, which mapped turns into
// kErrorObjectAlreadyExists.
std::uint32_t LinuxRoutes::add_address(std::uint64_t luid, std::uint32_t address) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = RTM_NEWADDR;
  header->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = 32;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<unsigned>(luid);
  mnl_attr_put_u32(header, IFA_LOCAL, address);
  mnl_attr_put_u32(header, IFA_ADDRESS, address);
  return mapped(transact(header));
}

// Only the MTU reaches the kernel. The metric is kept locally for priority, and only after the MTU
// change succeeded; errors are not mapped, and any failure gives false.
bool LinuxRoutes::set_interface(std::uint64_t luid, std::uint32_t mtu, std::uint32_t metric) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* header = mnl_nlmsg_put_header(buffer.data());
  header->nlmsg_type = RTM_NEWLINK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(header, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(luid);
  mnl_attr_put_u32(header, IFLA_MTU, mtu);
  if (transact(header) != 0) return false;
  std::lock_guard lock(mutex_);
  interface_metric_[luid] = metric;
  return true;
}

// Example: route.metric 5 on an interface stored with metric 10 gives 15; for an unknown luid it
// gives 5.
std::uint32_t LinuxRoutes::priority(const RouteSpec& route) {
  std::lock_guard lock(mutex_);
  auto it = interface_metric_.find(route.luid);
  return route.metric + (it == interface_metric_.end() ? 0 : it->second);
}

std::uint32_t LinuxRoutes::add_route(const RouteSpec& route) {
  return route_request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route, priority(route));
}

std::uint32_t LinuxRoutes::delete_route(const RouteSpec& route) {
  // Flags 0 here: transact adds REQUEST and ACK itself.
  return route_request(RTM_DELROUTE, 0, route, priority(route));
}

}  // namespace trelk
