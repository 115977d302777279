/*
 * Serves the six WireGuard driver entry points from the kernel's own WireGuard through netlink.
 * Configuration comes in and goes out as the wg_blob layout. On the way in, read_layout parses it
 * into DeviceConfig and PeerConfig, and fill_set splits it into as many SET_DEVICE messages as the
 * buffer size allows. On the way out, the GET_DEVICE dump is folded back by read_device_message
 * and serialised by write_layout. KernelWireGuard opens one netlink socket per call, caches the
 * generic netlink family id under its mutex, and creates, raises and deletes links over rtnetlink.
 * kernel_driver_library installs the KernelWireGuard that later create calls use; each adapter
 * holds its own reference, a lock file and the link index, which doubles as its LUID.
 */
#include "platform/linux/wg_kernel_linux.hpp"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/linux/fd_linux.hpp"
#include "platform/linux/wg_genl_linux.hpp"
#include "wg/wireguard.hpp"

namespace trelk {

namespace {

using namespace wg_blob;
namespace g = wg_genl;

// Room for one recv. transact keeps reading until the answer ends, so a multi-part dump is taken
// one datagram at a time.
constexpr std::size_t kReceiveSize = 32768;
// The Unix epoch counted in 100-nanosecond ticks from the file-time epoch; file_time adds it when
// converting a kernel timespec.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ULL;

// One request's buffer, a netlink header at its start.
class Message {
 public:
  // mnl_nlmsg_put_header places a zeroed header at the buffer's start with nlmsg_len covering only
  // the header; each later put grows nlmsg_len.
  explicit Message(std::size_t size) : buffer_(size) {
    header_ = mnl_nlmsg_put_header(buffer_.data());
  }
  // `header_` points into `buffer_`: a move keeps the storage, a copy would not.
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  Message(Message&&) = default;
  nlmsghdr* header() { return header_; }
  std::size_t capacity() const { return buffer_.size(); }

 private:
  std::vector<char> buffer_;
  nlmsghdr* header_;
};

// A generic netlink request: the family id as the message type, then a genlmsghdr carrying the
// command and version. `flags` are added to NLM_F_REQUEST, for example NLM_F_DUMP for GET_DEVICE.
Message genl_message(std::size_t size, std::uint16_t family, std::uint8_t command,
                     std::uint8_t version, std::uint16_t flags) {
  Message m(size);
  m.header()->nlmsg_type = family;
  m.header()->nlmsg_flags = NLM_F_REQUEST | flags;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(m.header(), sizeof(genlmsghdr)));
  genl->cmd = command;
  genl->version = version;
  return m;
}

// Shared by all threads through the atomic counter. Zero is skipped when the counter wraps onto
// it, so every request carries a nonzero number for mnl_cb_run to match answers against.
std::uint32_t next_sequence() {
  static std::atomic<std::uint32_t> next{static_cast<std::uint32_t>(time(nullptr))};
  std::uint32_t seq = next++;
  return seq ? seq : next++;
}

// Sends `message` on `fd` and reads the answer until it ends: the ack of a plain
// request (which always asks for one), the end of a dump. `each` sees every
// answer message that is neither. 0 or an errno.
int transact(int fd, nlmsghdr* message, const std::function<void(const nlmsghdr*)>& each) {
  // A dump ends with NLMSG_DONE. Any other request is made to ask for an ack, so there is always
  // an answer that ends the read loop below.
  const bool dump = (message->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  if (!dump) message->nlmsg_flags |= NLM_F_ACK;
  const std::uint32_t seq = next_sequence();
  message->nlmsg_seq = seq;
  ssize_t sent;
  do {
    // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; EINTR retries the send.
    sent = ::send(fd, message, message->nlmsg_len, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno;
  // A datagram sent short would reach the kernel as a different request, so it is treated as a
  // failure.
  if (static_cast<std::size_t>(sent) != message->nlmsg_len) return EMSGSIZE;
  std::vector<char> buffer(kReceiveSize);
  struct Context {
    const std::function<void(const nlmsghdr*)>* each;
  } context{&each};
  auto on_data = [](const nlmsghdr* h, void* data) {
    (*static_cast<Context*>(data)->each)(h);
    return MNL_CB_OK;
  };
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // With the receive timeout that open_socket sets, a peer that never answers makes recv report
    // EAGAIN, which is returned as ETIMEDOUT.
    if (n < 0) return errno == EAGAIN ? ETIMEDOUT : errno;
    if (n == 0) return EPIPE;
    // Cleared so that after MNL_CB_ERROR the code mnl_cb_run copies from a kernel error message
    // can be told apart from none; none becomes EPROTO.
    errno = 0;
    // Port 0 accepts any sender: the kernel's answers carry our port, a stand-in's
    // may not. The sequence number still has to match.
    const int rc =
        mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), seq, 0, on_data, &context);
    if (rc == MNL_CB_ERROR) return errno ? errno : EPROTO;
    // MNL_CB_STOP comes with the ack or the dump's end. MNL_CB_OK means more of the answer is
    // still to come, so the loop reads again.
    if (rc == MNL_CB_STOP) return 0;
  }
}

// A failed opener that left errno at 0 yields EIO, so `error` is never 0 when the descriptor is
// invalid.
Fd open_socket(const NetlinkOpener& open, int protocol, int& error) {
  Fd fd(open(protocol));
  error = fd.valid() ? 0 : (errno ? errno : EIO);
  if (fd.valid()) {
    // An answer never comes from a broken peer: end the call rather than hang.
    timeval timeout{5, 0};
    // Five seconds without an answer makes recv fail; transact turns this into ETIMEDOUT.
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  return fd;
}

// --- The layout, read whole --------------------------------------------------

struct AllowedEntry {
  std::uint16_t family = AF_INET;  // Linux's numbers
  std::uint8_t address[16] = {};
  std::uint8_t cidr = 0;
};

// One peer in the form both directions share. Flags use the layout's bits, and the endpoint sits
// in a sockaddr_in6, which is large enough for either family.
struct PeerConfig {
  std::uint32_t flags = 0;  // the layout's peer flags
  std::uint8_t public_key[32] = {};
  std::uint8_t preshared_key[32] = {};
  std::uint16_t keepalive = 0;
  sockaddr_in6 endpoint{};  // sin6_family AF_INET: a sockaddr_in in its first bytes
  std::vector<AllowedEntry> allowed;
};

struct DeviceConfig {
  std::uint32_t flags = 0;  // the layout's interface flags
  std::uint8_t private_key[32] = {};
  std::uint8_t public_key[32] = {};
  std::uint16_t listen_port = 0;
  std::vector<PeerConfig> peers;
};

// The endpoint attribute carries only its family's bytes: sizeof(sockaddr_in) for IPv4,
// sizeof(sockaddr_in6) for IPv6.
std::size_t endpoint_size(const sockaddr_in6& e) {
  return e.sin6_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Parses the blob: the interface record, then each peer's record followed directly by its
// allowed-IP entries. Every count is checked against the bytes left before it is used, so a short
// blob gives EINVAL instead of a read past `size`. For example, a peer claiming 10 entries with
// room for only 3 is refused.
int read_layout(const std::uint8_t* blob, std::size_t size, DeviceConfig& out) {
  if (size < kInterfaceSize) return EINVAL;
  out.flags = get_u32(blob + kIfFlags);
  std::memcpy(out.private_key, blob + kIfPrivateKey, 32);
  out.listen_port = get_u16(blob + kIfListenPort);
  std::size_t at = kInterfaceSize;
  const std::uint32_t peers = get_u32(blob + kIfPeersCount);
  for (std::uint32_t p = 0; p < peers; ++p) {
    if (size - at < kPeerSize) return EINVAL;
    const std::uint8_t* peer = blob + at;
    PeerConfig config;
    config.flags = get_u32(peer + kPeerFlags);
    const std::uint32_t count = get_u32(peer + kPeerAllowedIpsCount);
    at += kPeerSize;
    // Every peer is sent by its key, so one without a key is refused. Dividing the bytes left,
    // rather than multiplying the count, rules out an overflow.
    if (!(config.flags & kPeerHasPublicKey) || count > (size - at) / kAllowedIpSize) return EINVAL;
    std::memcpy(config.public_key, peer + kPeerPublicKey, 32);
    std::memcpy(config.preshared_key, peer + kPeerPresharedKey, 32);
    config.keepalive = get_u16(peer + kPeerKeepalive);
    if (config.flags & kPeerHasEndpoint) {
      // SOCKADDR_INET: the family, the port in network order, then the address
      // (sockaddr_in at offset 4, or sockaddr_in6 with its flow info first).
      const std::uint8_t* e = peer + kPeerEndpoint;
      const std::uint16_t family = get_u16(e);
      // Copied unchanged, so the port stays in network order. sin_port and sin6_port lie at the
      // same offset, so this serves both families.
      std::memcpy(&config.endpoint.sin6_port, e + 2, 2);
      if (family == kAfInet) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&config.endpoint);
        v4->sin_family = AF_INET;
        std::memcpy(&v4->sin_addr, e + 4, 4);
      } else if (family == kAfInet6) {
        config.endpoint.sin6_family = AF_INET6;
        std::memcpy(&config.endpoint.sin6_addr, e + 8, 16);
        std::memcpy(&config.endpoint.sin6_scope_id, e + 24, 4);
      } else {
        return EINVAL;
      }
    }
    for (std::uint32_t i = 0; i < count; ++i, at += kAllowedIpSize) {
      const std::uint8_t* entry = blob + at;
      AllowedEntry allowed;
      const std::uint16_t family = get_u16(entry + kAipFamily);
      allowed.cidr = entry[kAipCidr];
      // A prefix longer than the family's address is refused, such as /33 for IPv4.
      if (family == kAfInet && allowed.cidr <= 32) {
        allowed.family = AF_INET;
        std::memcpy(allowed.address, entry + kAipAddress, 4);
      } else if (family == kAfInet6 && allowed.cidr <= 128) {
        allowed.family = AF_INET6;
        std::memcpy(allowed.address, entry + kAipAddress, 16);
      } else {
        return EINVAL;
      }
      config.allowed.push_back(allowed);
    }
    out.peers.push_back(std::move(config));
  }
  return 0;
}

// A zero or negative time, meaning no handshake yet, stays 0. For example, sec 2 and nsec 300 give
// 20000000 + 3 ticks plus the epoch offset.
std::uint64_t file_time(std::int64_t sec, std::int64_t nsec) {
  if (sec <= 0 && nsec <= 0) return 0;
  return static_cast<std::uint64_t>(sec) * 10000000ULL + static_cast<std::uint64_t>(nsec) / 100 +
         kUnixEpochAsFileTime;
}

struct PeerState {
  PeerConfig config;
  std::uint64_t rx = 0, tx = 0, last_handshake = 0;
};

// Sizes the blob first, then fills a zeroed buffer at the same offsets read_layout reads. For
// example, two peers with 1 and 3 allowed IPs take kInterfaceSize + 2·kPeerSize + 4·kAllowedIpSize
// bytes. The listen port, each peer's key and each peer's keepalive are marked present whatever
// the dump carried.
std::vector<std::uint8_t> write_layout(const DeviceConfig& device,
                                       const std::vector<PeerState>& peers) {
  std::size_t size = kInterfaceSize;
  for (const auto& p : peers) size += kPeerSize + kAllowedIpSize * p.config.allowed.size();
  std::vector<std::uint8_t> blob(size, 0);
  std::uint8_t* b = blob.data();
  put_u32(b + kIfFlags, device.flags | kIfHasListenPort);
  put_u16(b + kIfListenPort, device.listen_port);
  std::memcpy(b + kIfPrivateKey, device.private_key, 32);
  std::memcpy(b + kIfPublicKey, device.public_key, 32);
  put_u32(b + kIfPeersCount, static_cast<std::uint32_t>(peers.size()));
  std::size_t at = kInterfaceSize;
  for (const auto& state : peers) {
    const PeerConfig& p = state.config;
    std::uint8_t* peer = b + at;
    put_u32(peer + kPeerFlags, p.flags | kPeerHasPublicKey | kPeerHasKeepalive);
    std::memcpy(peer + kPeerPublicKey, p.public_key, 32);
    std::memcpy(peer + kPeerPresharedKey, p.preshared_key, 32);
    put_u16(peer + kPeerKeepalive, p.keepalive);
    std::uint8_t* e = peer + kPeerEndpoint;
    // An endpoint of neither family leaves its bytes zero; read_peer gives such a peer no
    // kPeerHasEndpoint.
    if (p.endpoint.sin6_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&p.endpoint);
      put_u16(e, kAfInet);
      std::memcpy(e + 2, &v4->sin_port, 2);
      std::memcpy(e + 4, &v4->sin_addr, 4);
    } else if (p.endpoint.sin6_family == AF_INET6) {
      put_u16(e, kAfInet6);
      std::memcpy(e + 2, &p.endpoint.sin6_port, 2);
      std::memcpy(e + 8, &p.endpoint.sin6_addr, 16);
      std::memcpy(e + 24, &p.endpoint.sin6_scope_id, 4);
    }
    put_u64(peer + kPeerTxBytes, state.tx);
    put_u64(peer + kPeerRxBytes, state.rx);
    put_u64(peer + kPeerLastHandshake, state.last_handshake);
    put_u32(peer + kPeerAllowedIpsCount, static_cast<std::uint32_t>(p.allowed.size()));
    at += kPeerSize;
    for (const auto& a : p.allowed) {
      std::uint8_t* entry = b + at;
      std::memcpy(entry + kAipAddress, a.address, a.family == AF_INET ? 4 : 16);
      put_u16(entry + kAipFamily, a.family == AF_INET ? kAfInet : kAfInet6);
      entry[kAipCidr] = a.cidr;
      at += kAllowedIpSize;
    }
  }
  return blob;
}

// --- Set: the layout as one or more messages ----------------------------------

// Where the next message of a split set starts.
struct SetCursor {
  std::size_t peer = 0;
  std::size_t allowed = 0;
  bool head_sent = false;  // the peer's own attributes already went out
  bool first = true;       // no message went out yet
  bool operator==(const SetCursor&) const = default;
};

// Returns false when something did not fit within `cap`; fill_set then cancels the peer's nest. A
// first part translates the layout's flag bits to netlink bits and adds the optional preshared
// key, keepalive and endpoint.
bool put_peer_head(nlmsghdr* h, std::size_t cap, const PeerConfig& p, bool continued) {
  if (!mnl_attr_put_check(h, cap, g::kPeerPublicKey, 32, p.public_key)) return false;
  if (continued) {
    // The peer exists by now, unless its first part said update-only and it did
    // not: then the rest must not create it either.
    return mnl_attr_put_u32_check(h, cap, g::kPeerFlags, g::kPeerUpdateOnly);
  }
  std::uint32_t flags = 0;
  if (p.flags & kPeerRemove) flags |= g::kPeerRemoveMe;
  if (p.flags & kPeerReplaceAllowedIps) flags |= g::kPeerReplaceAllowedIps;
  if (p.flags & kPeerUpdateOnly) flags |= g::kPeerUpdateOnly;
  bool ok = mnl_attr_put_u32_check(h, cap, g::kPeerFlags, flags);
  if (ok && (p.flags & kPeerHasPresharedKey)) {
    ok = mnl_attr_put_check(h, cap, g::kPeerPresharedKey, 32, p.preshared_key);
  }
  if (ok && (p.flags & kPeerHasKeepalive)) {
    ok = mnl_attr_put_u16_check(h, cap, g::kPeerKeepalive, p.keepalive);
  }
  if (ok && (p.flags & kPeerHasEndpoint)) {
    ok = mnl_attr_put_check(h, cap, g::kPeerEndpoint, endpoint_size(p.endpoint), &p.endpoint);
  }
  return ok;
}

bool put_allowed(nlmsghdr* h, std::size_t cap, const AllowedEntry& a) {
  // Each entry is its own nest. If any of its three puts does not fit, the whole entry is
  // cancelled, so no half entry goes out.
  nlattr* nest = mnl_attr_nest_start_check(h, cap, 0);
  if (!nest) return false;
  if (!mnl_attr_put_u16_check(h, cap, g::kAllowedIpFamily, a.family) ||
      !mnl_attr_put_check(h, cap, g::kAllowedIpAddress, a.family == AF_INET ? 4 : 16, a.address) ||
      !mnl_attr_put_u8_check(h, cap, g::kAllowedIpCidrMask, a.cidr)) {
    mnl_attr_nest_cancel(h, nest);
    return false;
  }
  mnl_attr_nest_end(h, nest);
  return true;
}

// Fills one message from `at` on, as much as fits, and moves `at` past it.
void fill_set(nlmsghdr* h, std::size_t cap, unsigned index, const DeviceConfig& d, SetCursor& at) {
  // Every message names the device again, since each message is handled on its own.
  mnl_attr_put_u32(h, g::kDeviceIfindex, index);
  // Device attributes go only in the first message. Replace-peers in a later message would drop
  // the peers already sent in earlier ones.
  if (at.first) {
    if (d.flags & kIfHasPrivateKey) mnl_attr_put(h, g::kDevicePrivateKey, 32, d.private_key);
    if (d.flags & kIfHasListenPort) mnl_attr_put_u16(h, g::kDeviceListenPort, d.listen_port);
    mnl_attr_put_u32(h, g::kDeviceFlags, (d.flags & kIfReplacePeers) ? g::kDeviceReplacePeers : 0);
    at.first = false;
  }
  // Nothing left to send, so no empty peers nest is started.
  if (at.peer >= d.peers.size()) return;
  nlattr* peers = mnl_attr_nest_start_check(h, cap, g::kDevicePeers);
  if (!peers) return;
  // Moving to the next peer resets the allowed-IP position and the head flag.
  for (; at.peer < d.peers.size(); ++at.peer, at.allowed = 0, at.head_sent = false) {
    const PeerConfig& p = d.peers[at.peer];
    nlattr* peer = mnl_attr_nest_start_check(h, cap, 0);
    if (!peer) break;
    if (!put_peer_head(h, cap, p, at.head_sent)) {
      mnl_attr_nest_cancel(h, peer);
      break;
    }
    if (at.allowed < p.allowed.size()) {
      nlattr* list = mnl_attr_nest_start_check(h, cap, g::kPeerAllowedIps);
      std::size_t from = at.allowed;
      while (list && at.allowed < p.allowed.size() && put_allowed(h, cap, p.allowed[at.allowed])) {
        ++at.allowed;
      }
      // If the peer's head fitted but none of its entries did, the peer is not sent in part.
      if (at.allowed == from) {
        // Not one entry fits: the peer starts over in the next message.
        mnl_attr_nest_cancel(h, peer);
        break;
      }
      mnl_attr_nest_end(h, list);
    }
    mnl_attr_nest_end(h, peer);
    // Example: a peer with 100 entries of which 60 fit leaves the cursor at peer 0, allowed 60,
    // head sent. The next message then carries its key, update-only and the other 40.
    at.head_sent = true;
    if (at.allowed < p.allowed.size()) break;  // the rest goes in the next message
  }
  mnl_attr_nest_end(h, peers);
}

// --- Get: dump messages into a device ---------------------------------------

template <typename Fn>
void each_nested(const nlattr* nest, Fn fn) {
  for (const nlattr* a : g::nested(nest)) fn(a);
}

// Exact length only: an attribute of any other size is ignored, not truncated or padded.
bool binary_of(const nlattr* a, std::size_t length) {
  return mnl_attr_get_payload_len(a) == length;
}

// An entry is kept only when it has a valid family, a 4- or 16-byte address and a prefix, and its
// family is IPv4 or IPv6.
void read_allowed(const nlattr* list, PeerConfig& peer) {
  each_nested(list, [&](const nlattr* entry) {
    AllowedEntry a;
    bool has_family = false, has_address = false, has_cidr = false;
    each_nested(entry, [&](const nlattr* x) {
      switch (mnl_attr_get_type(x)) {
        case g::kAllowedIpFamily:
          // mnl_attr_validate checks the payload length for the type before the value is read.
          if (mnl_attr_validate(x, MNL_TYPE_U16) >= 0) {
            a.family = mnl_attr_get_u16(x);
            has_family = true;
          }
          break;
        case g::kAllowedIpAddress:
          if (binary_of(x, 4) || binary_of(x, 16)) {
            std::memcpy(a.address, mnl_attr_get_payload(x), mnl_attr_get_payload_len(x));
            has_address = true;
          }
          break;
        case g::kAllowedIpCidrMask:
          if (mnl_attr_validate(x, MNL_TYPE_U8) >= 0) {
            a.cidr = mnl_attr_get_u8(x);
            has_cidr = true;
          }
          break;
        default:
          break;
      }
    });
    if (has_family && has_address && has_cidr && (a.family == AF_INET || a.family == AF_INET6)) {
      peer.allowed.push_back(a);
    }
  });
}

// Builds one PeerState from a peer nest. A nest without a valid 32-byte key is dropped. A nest
// that continues the previous peer is merged into it rather than added.
void read_peer(const nlattr* nest, std::vector<PeerState>& peers) {
  PeerState state;
  PeerConfig& p = state.config;
  bool has_key = false;
  std::vector<AllowedEntry> allowed;
  each_nested(nest, [&](const nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case g::kPeerPublicKey:
        if (binary_of(a, 32)) {
          std::memcpy(p.public_key, mnl_attr_get_payload(a), 32);
          has_key = true;
        }
        break;
      case g::kPeerPresharedKey:
        if (binary_of(a, 32)) {
          std::memcpy(p.preshared_key, mnl_attr_get_payload(a), 32);
          static const std::uint8_t zero[32] = {};
          // An all-zero preshared key means none, so the flag is raised only for a nonzero key.
          if (std::memcmp(p.preshared_key, zero, 32) != 0) p.flags |= kPeerHasPresharedKey;
        }
        break;
      case g::kPeerEndpoint:
        if (binary_of(a, sizeof(sockaddr_in)) || binary_of(a, sizeof(sockaddr_in6))) {
          std::memcpy(&p.endpoint, mnl_attr_get_payload(a), mnl_attr_get_payload_len(a));
          if (p.endpoint.sin6_family == AF_INET || p.endpoint.sin6_family == AF_INET6) {
            p.flags |= kPeerHasEndpoint;
          }
        }
        break;
      case g::kPeerKeepalive:
        if (mnl_attr_validate(a, MNL_TYPE_U16) >= 0) p.keepalive = mnl_attr_get_u16(a);
        break;
      case g::kPeerLastHandshake:
        // A 16-byte timespec read as two 64-bit values, seconds then nanoseconds.
        if (binary_of(a, 16)) {
          std::int64_t time[2];
          std::memcpy(time, mnl_attr_get_payload(a), 16);
          state.last_handshake = file_time(time[0], time[1]);
        }
        break;
      case g::kPeerRxBytes:
        if (mnl_attr_validate(a, MNL_TYPE_U64) >= 0) state.rx = mnl_attr_get_u64(a);
        break;
      case g::kPeerTxBytes:
        if (mnl_attr_validate(a, MNL_TYPE_U64) >= 0) state.tx = mnl_attr_get_u64(a);
        break;
      case g::kPeerAllowedIps:
        read_allowed(a, p);
        break;
      default:
        break;
    }
  });
  if (!has_key) return;
  // A peer too large for one message goes on in the next one under the same key,
  // with the rest of its allowed IPs.
  if (!peers.empty() && std::memcmp(peers.back().config.public_key, p.public_key, 32) == 0) {
    auto& into = peers.back().config.allowed;
    into.insert(into.end(), p.allowed.begin(), p.allowed.end());
    return;
  }
  peers.push_back(std::move(state));
}

// Called once for each message of the dump. Device attributes repeated across messages overwrite
// the same fields, while peers accumulate.
void read_device_message(const nlmsghdr* h, DeviceConfig& device, std::vector<PeerState>& peers) {
  for (const nlattr* a : g::attrs(h, sizeof(genlmsghdr))) {
    switch (mnl_attr_get_type(a)) {
      case g::kDevicePrivateKey:
        if (binary_of(a, 32)) {
          std::memcpy(device.private_key, mnl_attr_get_payload(a), 32);
          device.flags |= kIfHasPrivateKey;
        }
        break;
      case g::kDevicePublicKey:
        if (binary_of(a, 32)) {
          std::memcpy(device.public_key, mnl_attr_get_payload(a), 32);
          device.flags |= kIfHasPublicKey;
        }
        break;
      case g::kDeviceListenPort:
        if (mnl_attr_validate(a, MNL_TYPE_U16) >= 0) device.listen_port = mnl_attr_get_u16(a);
        break;
      case g::kDevicePeers:
        each_nested(a, [&](const nlattr* peer) { read_peer(peer, peers); });
        break;
      default:
        break;
    }
  }
}

}  // namespace

// The default opener. Binding to port 0 lets the kernel choose the socket's port.
int open_kernel_netlink(int protocol) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;  // port 0: the kernel picks one
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    // Saved so that close cannot overwrite the bind's error before the caller reads errno.
    const int code = errno;
    ::close(fd);
    errno = code;
    return -1;
  }
  return fd;
}

KernelWireGuard::KernelWireGuard(NetlinkOpener open, std::size_t message_size)
    : open_(std::move(open)), message_size_(message_size) {}

// The id is fetched once and then served from `family_`. The mutex is not held across the netlink
// query, so concurrent first calls may each query, and the last one's result is stored.
int KernelWireGuard::family(std::uint16_t& id) {
  {
    std::lock_guard lock(mutex_);
    if (family_) {
      id = *family_;
      return 0;
    }
  }
  int error = 0;
  Fd fd = open_socket(open_, NETLINK_GENERIC, error);
  if (!fd.valid()) return error;
  // Asks the controller family for the WireGuard family by name.
  Message m = genl_message(message_size_, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1, 0);
  mnl_attr_put_strz(m.header(), CTRL_ATTR_FAMILY_NAME, g::kFamilyName);
  std::optional<std::uint16_t> found;
  const int rc = transact(fd.get(), m.header(), [&](const nlmsghdr* h) {
    if (h->nlmsg_type != GENL_ID_CTRL) return;
    for (const nlattr* a : g::attrs(h, sizeof(genlmsghdr))) {
      if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID && mnl_attr_validate(a, MNL_TYPE_U16) >= 0) {
        found = mnl_attr_get_u16(a);
      }
    }
  });
  if (rc != 0) return rc;
  // An answer without a valid family id attribute counts as no WireGuard family.
  if (!found) return ENOENT;
  std::lock_guard lock(mutex_);
  family_ = found;
  id = *found;
  return 0;
}

// Succeeds only when the family resolves, which also fills the cache for later calls.
int KernelWireGuard::resolve() {
  std::uint16_t id = 0;
  return family(id);
}

int KernelWireGuard::create_link(const std::string& name, unsigned& index) {
  // IFNAMSIZ counts the terminating NUL, so at most IFNAMSIZ−1 characters pass; "/" is refused as
  // well.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string::npos) return EINVAL;
  int error = 0;
  Fd fd = open_socket(open_, NETLINK_ROUTE, error);
  if (!fd.valid()) return error;
  {
    Message m(message_size_);
    m.header()->nlmsg_type = RTM_NEWLINK;
    // NLM_F_EXCL makes an existing link of that name fail with EEXIST instead of being reused.
    m.header()->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL;
    auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(m.header(), sizeof(ifinfomsg)));
    link->ifi_family = AF_UNSPEC;
    mnl_attr_put_strz(m.header(), IFLA_IFNAME, name.c_str());
    // IFLA_LINKINFO with the kind set to "wireguard" makes the new link a WireGuard device.
    nlattr* info = mnl_attr_nest_start(m.header(), IFLA_LINKINFO);
    mnl_attr_put_strz(m.header(), IFLA_INFO_KIND, g::kLinkKind);
    mnl_attr_nest_end(m.header(), info);
    if (int rc = transact(fd.get(), m.header(), [](const nlmsghdr*) {}); rc != 0) return rc;
  }
  // The create's ack carries no index, so the link is looked up by name on the same socket.
  Message m(message_size_);
  m.header()->nlmsg_type = RTM_GETLINK;
  m.header()->nlmsg_flags = NLM_F_REQUEST;
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(m.header(), sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(m.header(), IFLA_IFNAME, name.c_str());
  index = 0;
  const int rc = transact(fd.get(), m.header(), [&](const nlmsghdr* h) {
    // Short messages are skipped so the ifinfomsg read stays within the message.
    if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    index =
        static_cast<unsigned>(static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(h))->ifi_index);
  });
  // An answer that never carried an index is reported as a missing device.
  if (rc == 0 && index == 0) return ENODEV;
  return rc;
}

namespace {

// A bare ifinfomsg request for link `index`. `change` selects which bits of `flags` the kernel
// applies.
int link_request(const NetlinkOpener& open, std::size_t size, std::uint16_t type, unsigned index,
                 unsigned flags, unsigned change) {
  int error = 0;
  Fd fd = open_socket(open, NETLINK_ROUTE, error);
  if (!fd.valid()) return error;
  Message m(size);
  m.header()->nlmsg_type = type;
  m.header()->nlmsg_flags = NLM_F_REQUEST;
  auto* link = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(m.header(), sizeof(ifinfomsg)));
  link->ifi_family = AF_UNSPEC;
  link->ifi_index = static_cast<int>(index);
  link->ifi_flags = flags;
  link->ifi_change = change;
  return transact(fd.get(), m.header(), [](const nlmsghdr*) {});
}

}  // namespace

int KernelWireGuard::delete_link(unsigned index) {
  return link_request(open_, message_size_, RTM_DELLINK, index, 0, 0);
}

int KernelWireGuard::set_link_up(unsigned index, bool up) {
  // The change mask IFF_UP alters only the up bit and leaves the link's other flags as they are.
  return link_request(open_, message_size_, RTM_NEWLINK, index, up ? IFF_UP : 0, IFF_UP);
}

int KernelWireGuard::set_device(unsigned index, const std::uint8_t* blob, std::size_t size) {
  DeviceConfig config;
  // The blob is parsed before any netlink traffic, so a malformed configuration touches nothing.
  if (int rc = read_layout(blob, size, config); rc != 0) return rc;
  std::uint16_t id = 0;
  if (int rc = family(id); rc != 0) return rc;
  int error = 0;
  Fd fd = open_socket(open_, NETLINK_GENERIC, error);
  if (!fd.valid()) return error;
  // One cursor and one socket serve every message of a split configuration.
  SetCursor at;
  do {
    Message m = genl_message(message_size_, id, g::kCmdSetDevice, g::kVersion, 0);
    const SetCursor before = at;
    fill_set(m.header(), m.capacity(), index, config, at);
    // A message that carries nothing new would repeat forever.
    if (at == before) return EMSGSIZE;
    if (int rc = transact(fd.get(), m.header(), [](const nlmsghdr*) {}); rc != 0) return rc;
  } while (at.peer < config.peers.size());
  return 0;
}

int KernelWireGuard::get_device(unsigned index, std::vector<std::uint8_t>& blob) {
  std::uint16_t id = 0;
  if (int rc = family(id); rc != 0) return rc;
  int error = 0;
  Fd fd = open_socket(open_, NETLINK_GENERIC, error);
  if (!fd.valid()) return error;
  // A dump filtered by ifindex, since GET_DEVICE is only answered as a dump.
  Message m = genl_message(message_size_, id, g::kCmdGetDevice, g::kVersion, NLM_F_DUMP);
  mnl_attr_put_u32(m.header(), g::kDeviceIfindex, index);
  DeviceConfig device;
  std::vector<PeerState> peers;
  const int rc = transact(fd.get(), m.header(), [&](const nlmsghdr* h) {
    // Only messages of the WireGuard family are parsed; any other message type is skipped.
    if (h->nlmsg_type == id) read_device_message(h, device, peers);
  });
  if (rc != 0) return rc;
  blob = write_layout(device, peers);
  return 0;
}

std::string kernel_link_lock_path(const std::string& name) {
  return "/run/trelk-kernel-" + name + ".lock";
}

// --- The six entry points -------------------------------------------------------

namespace {

// What an adapter handle points to. The shared `kernel` keeps its KernelWireGuard alive after
// `current` is replaced. `lock` holds the link's lock file for the adapter's lifetime.
struct KernelAdapter {
  std::shared_ptr<KernelWireGuard> kernel;
  std::string name;
  unsigned index = 0;
  Fd lock;
};

// Guards `current`, which kernel_driver_library sets and create reads.
std::mutex current_mutex;
std::shared_ptr<KernelWireGuard> current;

std::shared_ptr<KernelWireGuard> current_kernel() {
  std::lock_guard lock(current_mutex);
  return current;
}

// The entry points report failure as 0 with the code in errno, and success as 1.
int fail(int code) {
  errno = code;
  return 0;
}

// Marks the link as ours while this process lives. Best effort: without a
// writable /run the link simply cannot be told apart from a leftover.
Fd hold_link_lock(const std::string& name) {
  // The file stays on disk; ownership is marked by the flock, which ends when the descriptor
  // closes or the process exits.
  Fd fd(::open(kernel_link_lock_path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // With LOCK_NB, a lock already held elsewhere gives an invalid Fd instead of blocking, and the
  // adapter goes on without one.
  if (fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
  return fd;
}

// Creates the link, then takes its lock, then raises it, and returns a new handle. On failure it
// returns an errno and leaves `out` untouched.
int create(const char16_t* name16, KernelAdapter*& out) {
  auto kernel = current_kernel();
  if (!kernel) return ENOENT;
  std::string name;
  // A null name yields an empty string, which create_link refuses with EINVAL.
  for (const char16_t* c = name16; c && *c; ++c) {
    // Only ASCII is accepted, so each UTF-16 unit maps to exactly one byte.
    if (*c >= 0x80) return EINVAL;
    name.push_back(static_cast<char>(*c));
  }
  auto adapter = std::make_unique<KernelAdapter>();
  adapter->kernel = kernel;
  adapter->name = name;
  if (int rc = kernel->create_link(name, adapter->index); rc != 0) return rc;
  adapter->lock = hold_link_lock(name);
  // Linux refuses routes on a link that is down, while Windows takes them on an
  // adapter that is not started yet: the link comes up with the adapter.
  if (int rc = kernel->set_link_up(adapter->index, true); rc != 0) {
    // A link that cannot be raised is deleted. The unique_ptr then frees the adapter and closes
    // its lock.
    kernel->delete_link(adapter->index);
    return rc;
  }
  // The caller owns the handle from here until kernel_close_adapter frees it.
  out = adapter.release();
  return 0;
}

// The second and third arguments are ignored. On failure the code is left in errno and nullptr is
// returned.
extern "C" void* kernel_create_adapter(const char16_t* name, const char16_t*, const void*) {
  KernelAdapter* adapter = nullptr;
  if (int rc = create(name, adapter); rc != 0) {
    errno = rc;
    return nullptr;
  }
  return adapter;
}

extern "C" void kernel_close_adapter(void* handle) {
  auto* adapter = static_cast<KernelAdapter*>(handle);
  if (!adapter) return;
  // The delete's result is ignored. Deleting the adapter afterwards closes its lock Fd, after the
  // link is gone.
  adapter->kernel->delete_link(adapter->index);
  delete adapter;
}

// The link's interface index stands as the LUID; a null handle gives 0.
extern "C" void kernel_get_luid(void* handle, std::uint64_t* luid) {
  *luid = handle ? static_cast<KernelAdapter*>(handle)->index : 0;
}

extern "C" int kernel_set_configuration(void* handle, const void* config, std::uint32_t bytes) {
  if (!handle || !config) return fail(EINVAL);
  auto* adapter = static_cast<KernelAdapter*>(handle);
  const int rc =
      adapter->kernel->set_device(adapter->index, static_cast<const std::uint8_t*>(config), bytes);
  return rc ? fail(rc) : 1;
}

extern "C" int kernel_get_configuration(void* handle, void* config, std::uint32_t* bytes) {
  if (!handle || !config || !bytes) return fail(EINVAL);
  auto* adapter = static_cast<KernelAdapter*>(handle);
  std::vector<std::uint8_t> blob;
  if (int rc = adapter->kernel->get_device(adapter->index, blob); rc != 0) return fail(rc);
  // When the buffer is too small, the required size is written back with EMSGSIZE so the caller
  // can retry. For example, a 100-byte buffer for a 148-byte layout returns 0 with *bytes set to
  // 148.
  if (blob.size() > *bytes) {
    *bytes = static_cast<std::uint32_t>(blob.size());
    return fail(EMSGSIZE);
  }
  std::memcpy(config, blob.data(), blob.size());
  *bytes = static_cast<std::uint32_t>(blob.size());
  return 1;
}

extern "C" int kernel_set_adapter_state(void* handle, int state) {
  if (!handle) return fail(EINVAL);
  auto* adapter = static_cast<KernelAdapter*>(handle);
  // Any state other than kWgAdapterStateUp takes the link down.
  const int rc = adapter->kernel->set_link_up(adapter->index, state == kWgAdapterStateUp);
  return rc ? fail(rc) : 1;
}

class KernelLibrary final : public DriverLibrary {
 public:
  void* entry_point(const char* name) override {
    // Maps the driver library's exported names to this file's functions; an unknown name gives
    // nullptr.
    static const std::pair<const char*, void*> kEntries[] = {
        {"WireGuardCreateAdapter", reinterpret_cast<void*>(&kernel_create_adapter)},
        {"WireGuardCloseAdapter", reinterpret_cast<void*>(&kernel_close_adapter)},
        {"WireGuardGetAdapterLUID", reinterpret_cast<void*>(&kernel_get_luid)},
        {"WireGuardSetConfiguration", reinterpret_cast<void*>(&kernel_set_configuration)},
        {"WireGuardGetConfiguration", reinterpret_cast<void*>(&kernel_get_configuration)},
        {"WireGuardSetAdapterState", reinterpret_cast<void*>(&kernel_set_adapter_state)},
    };
    for (const auto& [entry, address] : kEntries) {
      if (std::strcmp(entry, name) == 0) return address;
    }
    return nullptr;
  }
  const char* driver_name() const override { return "kernel"; }
};

}  // namespace

// Adapters created from now on use `kernel`. Adapters that already exist keep the KernelWireGuard
// they were created with.
std::unique_ptr<DriverLibrary> kernel_driver_library(std::shared_ptr<KernelWireGuard> kernel) {
  std::lock_guard lock(current_mutex);
  current = std::move(kernel);
  return std::make_unique<KernelLibrary>();
}

}  // namespace trelk
