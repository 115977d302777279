/*
 * Reads the kernel's IPv4 routes, links and addresses over rtnetlink and turns them into the
 * platform's rows; it also resolves names and sends single ICMP echo requests. Each table query
 * dumps one message kind and parses its attributes with libmnl callbacks into small structs, which
 * are then mapped to rows. read_link serves both the link dump and the lookup of one index.
 * linux_links also marks the links nl80211 reports as wireless. echo opens a socket of its own on
 * each call and waits for the matching reply until a deadline.
 */
#include "platform/linux/net_linux.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <net/if.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "platform/linux/fd_linux.hpp"
#include "platform/linux/netlink_linux.hpp"
#include "platform/linux/nl80211_linux.hpp"

namespace trelk {

namespace {

// Link kinds that are Ethernet-typed but not a network card: masters that only
// aggregate others, and software devices.
bool virtual_kind(std::string_view kind) {
  // Compared with IFLA_INFO_KIND; a physical card reports no kind, and the empty view matches none
  // of these.
  static constexpr std::string_view kVirtual[] = {"bridge",    "bond",  "team",    "vrf",
                                                  "dummy",     "tun",   "macvlan", "ipvlan",
                                                  "wireguard", "vxlan", "gre",     "ifb"};
  for (auto v : kVirtual) {
    if (v == kind) return true;
  }
  return false;
}

// The views point into the netlink message and hold only while its buffer lives; read_link copies
// them into strings before returning.
struct LinkAttrs {
  // Stays UNKNOWN when the message has no IFLA_OPERSTATE.
  std::uint8_t operstate = IF_OPER_UNKNOWN;
  std::string_view kind;
  std::string_view name;
};

int link_info_attr(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == IFLA_INFO_KIND && mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) {
    static_cast<LinkAttrs*>(data)->kind = mnl_attr_get_str(attr);
  }
  return MNL_CB_OK;
}

int link_attr(const nlattr* attr, void* data) {
  auto* out = static_cast<LinkAttrs*>(data);
  switch (mnl_attr_get_type(attr)) {
    case IFLA_OPERSTATE:
      if (mnl_attr_validate(attr, MNL_TYPE_U8) >= 0) out->operstate = mnl_attr_get_u8(attr);
      break;
    case IFLA_LINKINFO:
      // The kind sits nested inside IFLA_LINKINFO.
      mnl_attr_parse_nested(attr, link_info_attr, out);
      break;
    case IFLA_IFNAME:
      if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) out->name = mnl_attr_get_str(attr);
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

// One RTM_NEWLINK message as a row: the hardware rule and the state of the link.
std::optional<LinuxLink> read_link(const nlmsghdr* h) {
  if (h->nlmsg_type != RTM_NEWLINK) return std::nullopt;
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(h));
  LinkAttrs attrs;
  mnl_attr_parse(h, sizeof(*ifi), link_attr, &attrs);
  LinuxLink link;
  link.row.if_index = static_cast<std::uint32_t>(ifi->ifi_index);
  link.row.name = std::string(attrs.name);
  link.kind = std::string(attrs.kind);
  const bool card_type = ifi->ifi_type == ARPHRD_ETHER || ifi->ifi_type == ARPHRD_IEEE80211 ||
                         ifi->ifi_type == ARPHRD_IEEE80211_RADIOTAP;
  // Only Ethernet gets a type here; Wi-Fi links get kIfTypeIeee80211 later, in linux_links.
  link.row.type = ifi->ifi_type == ARPHRD_ETHER ? kIfTypeEthernet : 0;
  // A bridge is ARPHRD_ETHER with kind "bridge" and so not hardware; an Ethernet card with no kind
  // is.
  link.row.hardware = card_type && !virtual_kind(attrs.kind);
  // Administratively up with a carrier. Some drivers never report an operational
  // state (UNKNOWN); the running flag stands in for it then.
  const bool admin_up = ifi->ifi_flags & IFF_UP;
  // For example, IFF_UP with operstate UNKNOWN and IFF_RUNNING set gives up = true, while
  // connected below stays false because it needs IF_OPER_UP itself.
  link.row.up = admin_up && (attrs.operstate == IF_OPER_UP || (attrs.operstate == IF_OPER_UNKNOWN &&
                                                               (ifi->ifi_flags & IFF_RUNNING)));
  link.row.connected = admin_up && attrs.operstate == IF_OPER_UP;
  return link;
}

struct RouteAttrs {
  std::uint32_t table = 0;
  std::uint32_t dst = 0;
  std::uint32_t gateway = 0;
  std::uint32_t oif = 0;
  std::uint32_t priority = 0;
};

int route_attr(const nlattr* attr, void* data) {
  auto* out = static_cast<RouteAttrs*>(data);
  // Every attribute read here is 32-bit, so one that does not validate as a u32 is skipped.
  // Addresses stay in the network byte order the kernel sends.
  if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return MNL_CB_OK;
  switch (mnl_attr_get_type(attr)) {
    case RTA_TABLE:
      out->table = mnl_attr_get_u32(attr);
      break;
    case RTA_DST:
      out->dst = mnl_attr_get_u32(attr);
      break;
    case RTA_GATEWAY:
      out->gateway = mnl_attr_get_u32(attr);
      break;
    case RTA_OIF:
      out->oif = mnl_attr_get_u32(attr);
      break;
    case RTA_PRIORITY:
      out->priority = mnl_attr_get_u32(attr);
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

struct AddrAttrs {
  std::uint32_t local = 0;
  std::uint32_t address = 0;
};

int addr_attr(const nlattr* attr, void* data) {
  auto* out = static_cast<AddrAttrs*>(data);
  if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) return MNL_CB_OK;
  if (mnl_attr_get_type(attr) == IFA_LOCAL) out->local = mnl_attr_get_u32(attr);
  if (mnl_attr_get_type(attr) == IFA_ADDRESS) out->address = mnl_attr_get_u32(attr);
  return MNL_CB_OK;
}

// Internet checksum: big-endian 16-bit words summed, an odd last byte padded with zero, carries
// folded back, the result complemented and stored in network order. For the bytes 08 00 00 00 the
// sum is 0x0800 and the result 0xF7FF.
std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size & 1) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum));
}

}  // namespace

std::optional<std::vector<RouteRow>> LinuxNet::ipv4_routes() {
  std::vector<RouteRow> rows;
  rtmsg query{};
  query.rtm_family = AF_INET;
  bool ok = linux_nl::dump(RTM_GETROUTE, &query, sizeof(query), [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(h));
    RouteAttrs attrs;
    mnl_attr_parse(h, sizeof(*rt), route_attr, &attrs);
    // RTA_TABLE can carry table ids above 255, which the one-byte rtm_table cannot; 0 means it was
    // absent.
    const std::uint32_t table = attrs.table ? attrs.table : rt->rtm_table;
    // The main table is where default routes live; local and broadcast entries of
    // the local table are not routes a packet is sent along.
    if (table != RT_TABLE_MAIN || rt->rtm_type != RTN_UNICAST) return;
    RouteRow row;
    row.destination = attrs.dst;
    row.prefix_length = rt->rtm_dst_len;
    row.next_hop = attrs.gateway;
    row.metric = attrs.priority;
    row.if_index = attrs.oif;
    // The interface index also stands as the luid.
    row.luid = attrs.oif;
    rows.push_back(row);
  });
  if (!ok) return std::nullopt;
  return rows;
}

std::optional<InterfaceState> LinuxNet::interface_state(std::uint32_t if_index) {
  ifinfomsg query{};
  query.ifi_family = AF_UNSPEC;
  query.ifi_index = static_cast<int>(if_index);
  std::optional<InterfaceState> state;
  // If no link has this index the callback never sees an RTM_NEWLINK, and the result stays empty.
  linux_nl::request(RTM_GETLINK, 0, &query, sizeof(query), [&](const nlmsghdr* h) {
    if (auto link = read_link(h)) state = InterfaceState{link->row.hardware, link->row.up};
  });
  return state;
}

std::optional<std::vector<LinuxLink>> linux_links() {
  std::vector<LinuxLink> links;
  ifinfomsg query{};
  query.ifi_family = AF_UNSPEC;
  bool ok = linux_nl::dump(RTM_GETLINK, &query, sizeof(query), [&](const nlmsghdr* h) {
    if (auto link = read_link(h)) links.push_back(std::move(*link));
  });
  if (!ok) return std::nullopt;
  // A link is Wi-Fi when nl80211 knows it; without the family there is none.
  const auto wireless = nl80211::wireless_indexes();
  for (auto& link : links) {
    if (wireless.count(link.row.if_index)) link.row.type = kIfTypeIeee80211;
  }
  return links;
}

std::optional<std::vector<InterfaceRow>> LinuxNet::interface_table() {
  auto links = linux_links();
  if (!links) return std::nullopt;
  std::vector<InterfaceRow> rows;
  rows.reserve(links->size());
  for (auto& link : *links) rows.push_back(std::move(link.row));
  return rows;
}

std::optional<std::vector<AddressRow>> LinuxNet::ipv4_addresses() {
  std::vector<AddressRow> rows;
  ifaddrmsg query{};
  query.ifa_family = AF_INET;
  bool ok = linux_nl::dump(RTM_GETADDR, &query, sizeof(query), [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(h));
    if (ifa->ifa_family != AF_INET) return;
    AddrAttrs attrs;
    mnl_attr_parse(h, sizeof(*ifa), addr_attr, &attrs);
    // IFA_LOCAL is the interface's own address; IFA_ADDRESS differs from it only on
    // point-to-point links, where it names the far end.
    rows.push_back({ifa->ifa_index, attrs.local ? attrs.local : attrs.address});
  });
  if (!ok) return std::nullopt;
  return rows;
}

std::vector<std::uint32_t> LinuxNet::resolve_ipv4(const std::string& name) {
  addrinfo hints{};
  // All families are asked for and only IPv4 kept. A failed lookup and a name with no IPv4 address
  // both give an empty list.
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  if (getaddrinfo(name.c_str(), "0", &hints, &list) != 0) return {};
  std::vector<std::uint32_t> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    out.push_back(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
  }
  freeaddrinfo(list);
  return out;
}

std::optional<EchoReply> LinuxNet::echo(const EchoRequest& request) {
  // An ICMP datagram socket needs no privilege where ping_group_range allows it;
  // a new network namespace allows nobody, so fall back to a raw socket (root).
  bool raw = false;
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
  if (!fd.valid()) {
    fd = Fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
    raw = true;
  }
  if (!fd.valid()) return std::nullopt;

  // Binding to a device takes CAP_NET_RAW; when that is refused, this returns nothing.
  if (request.via_if_index != 0) {
    // Only binding to the device gets around a more specific route into the tunnel.
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(request.via_if_index, name)) return std::nullopt;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, name, std::strlen(name)) != 0) {
      return std::nullopt;
    }
  }
  if (request.source != 0) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = request.source;
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&src), sizeof(src)) != 0) {
      return std::nullopt;
    }
  }
  if (!raw) {
    // Errors from routers (unreachable, TTL exceeded) then surface on recv.
    int on = 1;
    setsockopt(fd.get(), SOL_IP, IP_RECVERR, &on, sizeof(on));
  }

  static std::atomic<std::uint16_t> next_seq{1};
  // The pid is cut to 16 bits. Datagram ICMP sockets replace the id with their own, which is why
  // only the raw path checks it below.
  const std::uint16_t id = static_cast<std::uint16_t>(getpid());
  // The atomic counter gives concurrent calls distinct sequence numbers; it wraps after 65535.
  const std::uint16_t seq = next_seq++;
  std::vector<std::uint8_t> packet(sizeof(icmphdr) + request.payload.size());
  icmphdr header{};
  header.type = ICMP_ECHO;
  header.un.echo.id = htons(id);
  header.un.echo.sequence = htons(seq);
  std::memcpy(packet.data(), &header, sizeof(header));
  std::memcpy(packet.data() + sizeof(header), request.payload.data(), request.payload.size());
  // The kernel fills the checksum of datagram sockets; raw sockets need it set.
  const auto sum = checksum(packet.data(), packet.size());
  std::memcpy(packet.data() + offsetof(icmphdr, checksum), &sum, sizeof(sum));

  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = request.destination;
  using Clock = std::chrono::steady_clock;
  const auto sent = Clock::now();
  const auto deadline = sent + std::chrono::milliseconds(request.timeout_ms);
  if (sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&dst),
             sizeof(dst)) < 0) {
    return std::nullopt;
  }

  // Larger datagrams are cut to 1500 bytes; only the leading headers are read.
  std::array<std::uint8_t, 1500> buffer;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The wait is counted against one deadline, so stray packets that are skipped cannot stretch
    // it past timeout_ms.
    if (left <= 0) return std::nullopt;
    pollfd pfd{fd.get(), POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    ssize_t n = recvfrom(fd.get(), buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
    const auto arrived = Clock::now();
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // A router's error message for our datagram (IP_RECVERR): a reply, not a success.
      return EchoReply{false, static_cast<std::uint32_t>(errno), 0};
    }
    const std::uint8_t* icmp = buffer.data();
    std::size_t size = static_cast<std::size_t>(n);
    if (raw) {
      // Raw sockets see every ICMP packet with its IP header; datagram sockets only
      // our own replies, without one.
      if (size < sizeof(iphdr)) continue;
      // IHL is the low nibble, in 4-byte words; for example, 0x45 gives 20 bytes.
      const std::size_t ihl = (buffer[0] & 0x0f) * 4u;
      if (size < ihl + sizeof(icmphdr)) continue;
      icmp += ihl;
      size -= ihl;
    } else if (size < sizeof(icmphdr)) {
      continue;
    }
    icmphdr reply;
    std::memcpy(&reply, icmp, sizeof(reply));
    if (ntohs(reply.un.echo.sequence) != seq) continue;
    // A raw socket also sees other processes' echoes and our own request, so the id and type must
    // match too.
    if (raw && (reply.type != ICMP_ECHOREPLY || ntohs(reply.un.echo.id) != id)) continue;
    if (reply.type != ICMP_ECHOREPLY) continue;
    const auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(arrived - sent).count();
    // Whole milliseconds, rounded, as Windows reports them.
    return EchoReply{true, 0, static_cast<std::uint32_t>((rtt + 500) / 1000)};
  }
}

}  // namespace trelk
