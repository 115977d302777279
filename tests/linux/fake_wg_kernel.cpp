#include "linux/fake_wg_kernel.hpp"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/keypair.hpp"
#include "platform/linux/wg_genl_linux.hpp"

namespace trelk::testing_wg {

namespace {

namespace g = wg_genl;

std::vector<char> error_message(const nlmsghdr* request, int code) {
  std::vector<char> out(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* h = mnl_nlmsg_put_header(out.data());
  h->nlmsg_type = NLMSG_ERROR;
  h->nlmsg_seq = request->nlmsg_seq;
  h->nlmsg_pid = request->nlmsg_pid;
  auto* err = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(h, sizeof(nlmsgerr)));
  err->error = -code;
  err->msg = *request;
  out.resize(h->nlmsg_len);
  return out;
}

// The answers to a request: its replies, then the ack it asked for (or the
// error, which is always sent).
std::vector<std::vector<char>> finish(const nlmsghdr* request,
                                      std::vector<std::vector<char>> replies, int code) {
  if (code != 0) return {error_message(request, code)};
  if (request->nlmsg_flags & NLM_F_ACK) replies.push_back(error_message(request, 0));
  return replies;
}

struct Reply {
  explicit Reply(std::size_t size) : buffer(size) { h = mnl_nlmsg_put_header(buffer.data()); }
  std::vector<char> done() {
    buffer.resize(h->nlmsg_len);
    return std::move(buffer);
  }
  std::vector<char> buffer;
  nlmsghdr* h;
};

genlmsghdr* put_genl(nlmsghdr* h, std::uint8_t cmd) {
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(h, sizeof(genlmsghdr)));
  genl->cmd = cmd;
  genl->version = g::kVersion;
  return genl;
}

// The kernel's attribute policy: the exact length of fixed types, a minimum for
// the sockaddr and the address, a nest for nests. False is EINVAL.
bool valid_length(const nlattr* a, std::size_t exact) {
  return mnl_attr_get_payload_len(a) == exact;
}

bool all_zero(const Key& key) {
  return std::all_of(key.begin(), key.end(), [](std::uint8_t b) { return b == 0; });
}

// The prefix with the bits past the mask cleared, as the kernel stores it.
FakeAllowedIp masked(FakeAllowedIp ip) {
  const int bytes = ip.family == AF_INET ? 4 : 16;
  for (int i = 0; i < bytes; ++i) {
    const int bits = std::clamp(static_cast<int>(ip.cidr) - 8 * i, 0, 8);
    ip.address[i] &= static_cast<std::uint8_t>(0xff00 >> bits);
  }
  return ip;
}

int add_allowed(std::vector<FakePeer>& peers, FakePeer& peer, const nlattr* nest) {
  FakeAllowedIp ip;
  bool family = false, address = false, cidr = false;
  std::size_t address_length = 0;
  for (const nlattr* a : g::nested(nest)) {
    switch (mnl_attr_get_type(a)) {
      case g::kAllowedIpFamily:
        if (!valid_length(a, 2)) return EINVAL;
        ip.family = mnl_attr_get_u16(a);
        family = true;
        break;
      case g::kAllowedIpAddress:
        address_length = mnl_attr_get_payload_len(a);
        if (address_length < 4) return EINVAL;
        std::memcpy(ip.address.data(), mnl_attr_get_payload(a),
                    std::min<std::size_t>(address_length, 16));
        address = true;
        break;
      case g::kAllowedIpCidrMask:
        if (!valid_length(a, 1)) return EINVAL;
        ip.cidr = mnl_attr_get_u8(a);
        cidr = true;
        break;
      default:
        break;
    }
  }
  if (!family || !address || !cidr) return EINVAL;
  const bool v4 = ip.family == AF_INET && ip.cidr <= 32 && address_length == 4;
  const bool v6 = ip.family == AF_INET6 && ip.cidr <= 128 && address_length == 16;
  if (!v4 && !v6) return EINVAL;
  ip = masked(ip);
  // A prefix belongs to one peer: given to another, it moves.
  for (auto& other : peers) std::erase(other.allowed, ip);
  peer.allowed.push_back(ip);
  return 0;
}

int set_peer(FakeDevice& device, const nlattr* nest, SetSeen& seen) {
  std::optional<Key> key;
  std::uint32_t flags = 0;
  const nlattr* psk = nullptr;
  const nlattr* endpoint = nullptr;
  const nlattr* keepalive = nullptr;
  const nlattr* allowed = nullptr;
  for (const nlattr* a : g::nested(nest)) {
    switch (mnl_attr_get_type(a)) {
      case g::kPeerPublicKey:
        if (!valid_length(a, 32)) return EINVAL;
        key.emplace();
        std::memcpy(key->data(), mnl_attr_get_payload(a), 32);
        break;
      case g::kPeerPresharedKey:
        if (!valid_length(a, 32)) return EINVAL;
        psk = a;
        break;
      case g::kPeerFlags:
        if (!valid_length(a, 4)) return EINVAL;
        flags = mnl_attr_get_u32(a);
        break;
      case g::kPeerEndpoint:
        if (mnl_attr_get_payload_len(a) < sizeof(sockaddr)) return EINVAL;
        endpoint = a;
        break;
      case g::kPeerKeepalive:
        if (!valid_length(a, 2)) return EINVAL;
        keepalive = a;
        break;
      case g::kPeerAllowedIps:
        if (!(mnl_attr_get_type(a) == g::kPeerAllowedIps)) return EINVAL;
        allowed = a;
        break;
      case g::kPeerProtocolVersion:
        if (!valid_length(a, 4)) return EINVAL;
        if (mnl_attr_get_u32(a) != 1) return EPROTONOSUPPORT;
        break;
      default:
        break;
    }
  }
  seen.peer_flags.push_back(flags);
  if (!key) return EINVAL;
  if (flags & ~(g::kPeerRemoveMe | g::kPeerReplaceAllowedIps | g::kPeerUpdateOnly)) {
    return EOPNOTSUPP;
  }
  auto it = std::find_if(device.peers.begin(), device.peers.end(),
                         [&](const FakePeer& p) { return p.public_key == *key; });
  if (flags & g::kPeerRemoveMe) {
    if (it != device.peers.end()) device.peers.erase(it);
    return 0;
  }
  if (it == device.peers.end()) {
    if (flags & g::kPeerUpdateOnly) return 0;
    device.peers.emplace_back();
    device.peers.back().public_key = *key;
    it = device.peers.end() - 1;
  }
  FakePeer& peer = *it;
  if (psk) std::memcpy(peer.preshared_key.data(), mnl_attr_get_payload(psk), 32);
  if (endpoint) {
    const auto* sa = static_cast<const sockaddr*>(mnl_attr_get_payload(endpoint));
    const std::size_t length = mnl_attr_get_payload_len(endpoint);
    if ((length == sizeof(sockaddr_in) && sa->sa_family == AF_INET) ||
        (length == sizeof(sockaddr_in6) && sa->sa_family == AF_INET6)) {
      const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(endpoint));
      peer.endpoint.assign(bytes, bytes + length);
    }
  }
  if (flags & g::kPeerReplaceAllowedIps) peer.allowed.clear();
  if (allowed) {
    for (const nlattr* entry : g::nested(allowed)) {
      if (int rc = add_allowed(device.peers, peer, entry); rc != 0) return rc;
    }
  }
  if (keepalive) peer.keepalive = mnl_attr_get_u16(keepalive);
  return 0;
}

// One dump message under construction; false from a put means it is full.
struct DumpMessage {
  DumpMessage(std::size_t size, const nlmsghdr* request) : reply(size) {
    reply.h->nlmsg_type = FakeWgKernel::kFamilyId;
    reply.h->nlmsg_flags = NLM_F_MULTI;
    reply.h->nlmsg_seq = request->nlmsg_seq;
    put_genl(reply.h, g::kCmdGetDevice);
  }
  std::size_t cap() const { return reply.buffer.size(); }
  Reply reply;
};

bool put_allowed_ip(nlmsghdr* h, std::size_t cap, const FakeAllowedIp& ip) {
  nlattr* nest = mnl_attr_nest_start_check(h, cap, 0);
  if (!nest) return false;
  if (!mnl_attr_put_u16_check(h, cap, g::kAllowedIpFamily, ip.family) ||
      !mnl_attr_put_check(h, cap, g::kAllowedIpAddress, ip.family == AF_INET ? 4 : 16,
                          ip.address.data()) ||
      !mnl_attr_put_u8_check(h, cap, g::kAllowedIpCidrMask, ip.cidr)) {
    mnl_attr_nest_cancel(h, nest);
    return false;
  }
  mnl_attr_nest_end(h, nest);
  return true;
}

bool put_peer_head(nlmsghdr* h, std::size_t cap, const FakePeer& p) {
  const std::int64_t time[2] = {p.handshake_sec, p.handshake_nsec};
  bool ok = mnl_attr_put_check(h, cap, g::kPeerPresharedKey, 32, p.preshared_key.data()) &&
            mnl_attr_put_check(h, cap, g::kPeerLastHandshake, sizeof(time), time) &&
            mnl_attr_put_u16_check(h, cap, g::kPeerKeepalive, p.keepalive) &&
            mnl_attr_put_u64_check(h, cap, g::kPeerTxBytes, p.tx) &&
            mnl_attr_put_u64_check(h, cap, g::kPeerRxBytes, p.rx) &&
            mnl_attr_put_u32_check(h, cap, g::kPeerProtocolVersion, 1);
  if (ok && !p.endpoint.empty()) {
    ok = mnl_attr_put_check(h, cap, g::kPeerEndpoint, p.endpoint.size(), p.endpoint.data());
  }
  return ok;
}

}  // namespace

FakeWgKernel::~FakeWgKernel() {
  for (auto& t : threads_) t.join();
}

NetlinkOpener FakeWgKernel::opener() {
  return [this](int protocol) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, fd = pair[1], protocol] { serve(fd, protocol); });
    return pair[0];
  };
}

void FakeWgKernel::serve(int fd, int protocol) {
  std::vector<char> buffer(1 << 17);
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    const auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data());
    if (!mnl_nlmsg_ok(h, static_cast<int>(n))) break;
    for (const auto& message : answer(protocol, h)) {
      if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) < 0) break;
    }
  }
  close(fd);
}

std::vector<std::vector<char>> FakeWgKernel::answer(int protocol, const nlmsghdr* request) {
  std::lock_guard lock(mutex_);
  if (!(request->nlmsg_flags & NLM_F_REQUEST)) {
    ++refused_;
    return {};
  }
  return protocol == NETLINK_ROUTE ? answer_route(request) : answer_genl(request);
}

std::vector<std::vector<char>> FakeWgKernel::answer_route(const nlmsghdr* request) {
  if (request->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return finish(request, {}, EINVAL);
  const auto* link = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(request));
  std::string name, kind;
  for (const nlattr* a : g::attrs(request, sizeof(ifinfomsg))) {
    if (mnl_attr_get_type(a) == IFLA_IFNAME) name = mnl_attr_get_str(a);
    if (mnl_attr_get_type(a) == IFLA_LINKINFO) {
      for (const nlattr* info : g::nested(a)) {
        if (mnl_attr_get_type(info) == IFLA_INFO_KIND) kind = mnl_attr_get_str(info);
      }
    }
  }
  auto by_name = [&]() -> FakeDevice* {
    for (auto& [index, d] : devices_) {
      if (d.name == name) return &d;
    }
    return nullptr;
  };
  auto by_index = [&]() -> FakeDevice* {
    auto it = devices_.find(static_cast<unsigned>(link->ifi_index));
    return it == devices_.end() ? nullptr : &it->second;
  };
  switch (request->nlmsg_type) {
    case RTM_NEWLINK: {
      if (request->nlmsg_flags & NLM_F_CREATE) {
        if (kind != g::kLinkKind) return finish(request, {}, EOPNOTSUPP);
        if (name.empty() || name.size() >= IFNAMSIZ) return finish(request, {}, EINVAL);
        if (by_name()) return finish(request, {}, EEXIST);
        FakeDevice d;
        d.name = name;
        d.index = next_index_++;
        devices_[d.index] = d;
        return finish(request, {}, 0);
      }
      FakeDevice* d = by_index();
      if (!d) return finish(request, {}, ENODEV);
      if (link->ifi_change & IFF_UP) d->up = (link->ifi_flags & IFF_UP) != 0;
      return finish(request, {}, 0);
    }
    case RTM_GETLINK: {
      FakeDevice* d = name.empty() ? by_index() : by_name();
      if (!d) return finish(request, {}, ENODEV);
      Reply reply(MNL_SOCKET_BUFFER_SIZE);
      reply.h->nlmsg_type = RTM_NEWLINK;
      reply.h->nlmsg_seq = request->nlmsg_seq;
      auto* out = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(reply.h, sizeof(ifinfomsg)));
      out->ifi_index = static_cast<int>(d->index);
      out->ifi_flags = d->up ? IFF_UP : 0;
      mnl_attr_put_strz(reply.h, IFLA_IFNAME, d->name.c_str());
      return finish(request, {reply.done()}, 0);
    }
    case RTM_DELLINK: {
      FakeDevice* d = by_index();
      if (!d) return finish(request, {}, ENODEV);
      devices_.erase(d->index);
      return finish(request, {}, 0);
    }
    default:
      return finish(request, {}, EOPNOTSUPP);
  }
}

std::vector<std::vector<char>> FakeWgKernel::answer_genl(const nlmsghdr* request) {
  if (request->nlmsg_len < NLMSG_LENGTH(sizeof(genlmsghdr))) return finish(request, {}, EINVAL);
  const auto* genl = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(request));
  if (request->nlmsg_type == GENL_ID_CTRL) {
    if (genl->cmd != CTRL_CMD_GETFAMILY) return finish(request, {}, EOPNOTSUPP);
    std::string name;
    for (const nlattr* a : g::attrs(request, sizeof(genlmsghdr))) {
      if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_NAME) name = mnl_attr_get_str(a);
    }
    if (!has_family || name != g::kFamilyName) return finish(request, {}, ENOENT);
    Reply reply(MNL_SOCKET_BUFFER_SIZE);
    reply.h->nlmsg_type = GENL_ID_CTRL;
    reply.h->nlmsg_seq = request->nlmsg_seq;
    put_genl(reply.h, CTRL_CMD_NEWFAMILY);
    mnl_attr_put_u16(reply.h, CTRL_ATTR_FAMILY_ID, kFamilyId);
    mnl_attr_put_strz(reply.h, CTRL_ATTR_FAMILY_NAME, g::kFamilyName);
    return finish(request, {reply.done()}, 0);
  }
  if (request->nlmsg_type != kFamilyId || !has_family) return finish(request, {}, ENOENT);
  if (genl->version != g::kVersion) return finish(request, {}, EOPNOTSUPP);
  if (genl->cmd == g::kCmdSetDevice) return finish(request, {}, set_device(request));
  if (genl->cmd != g::kCmdGetDevice) return finish(request, {}, EOPNOTSUPP);
  // The device is only given as a dump.
  if ((request->nlmsg_flags & NLM_F_DUMP) != NLM_F_DUMP) {
    ++refused_;
    return finish(request, {}, EOPNOTSUPP);
  }
  return dump_device(request);
}

FakeDevice* FakeWgKernel::find(const nlmsghdr* request, int& error) {
  const nlattr* index = nullptr;
  const nlattr* name = nullptr;
  for (const nlattr* a : g::attrs(request, sizeof(genlmsghdr))) {
    if (mnl_attr_get_type(a) == g::kDeviceIfindex) index = a;
    if (mnl_attr_get_type(a) == g::kDeviceIfname) name = a;
  }
  error = EBADR;
  if ((index == nullptr) == (name == nullptr)) return nullptr;
  error = EINVAL;
  if (index && !valid_length(index, 4)) return nullptr;
  error = ENODEV;
  for (auto& [i, d] : devices_) {
    if (index ? i == mnl_attr_get_u32(index) : d.name == mnl_attr_get_str(name)) return &d;
  }
  return nullptr;
}

int FakeWgKernel::set_device(const nlmsghdr* request) {
  int error = 0;
  FakeDevice* device = find(request, error);
  if (!device) return error;
  SetSeen seen;
  for (const nlattr* a : g::attrs(request, sizeof(genlmsghdr))) {
    if (mnl_attr_get_type(a) == g::kDeviceFlags) {
      if (!valid_length(a, 4)) return EINVAL;
      if (mnl_attr_get_u32(a) & ~g::kDeviceReplacePeers) return EOPNOTSUPP;
      seen.replace_peers = (mnl_attr_get_u32(a) & g::kDeviceReplacePeers) != 0;
    }
  }
  if (fail_sets_with) {
    sets_.push_back(seen);
    return fail_sets_with;
  }
  for (const nlattr* a : g::attrs(request, sizeof(genlmsghdr))) {
    switch (mnl_attr_get_type(a)) {
      case g::kDeviceListenPort:
        if (!valid_length(a, 2)) return EINVAL;
        device->listen_port = mnl_attr_get_u16(a);
        break;
      case g::kDevicePrivateKey: {
        if (!valid_length(a, 32)) return EINVAL;
        Key key;
        std::memcpy(key.data(), mnl_attr_get_payload(a), 32);
        if (all_zero(key)) {
          device->private_key.reset();
        } else {
          // Kept clamped, as curve25519 uses it.
          key[0] &= 248;
          key[31] = static_cast<std::uint8_t>((key[31] & 127) | 64);
          device->private_key = key;
        }
        break;
      }
      default:
        break;
    }
  }
  if (seen.replace_peers) device->peers.clear();
  for (const nlattr* a : g::attrs(request, sizeof(genlmsghdr))) {
    if (mnl_attr_get_type(a) != g::kDevicePeers) continue;
    for (const nlattr* peer : g::nested(a)) {
      if (int rc = set_peer(*device, peer, seen); rc != 0) {
        sets_.push_back(seen);
        return rc;
      }
    }
  }
  sets_.push_back(seen);
  return 0;
}

std::vector<std::vector<char>> FakeWgKernel::dump_device(const nlmsghdr* request) {
  int error = 0;
  FakeDevice* device = find(request, error);
  if (!device) return finish(request, {}, error);
  std::vector<std::vector<char>> out;
  std::size_t peer = 0, allowed = 0;
  bool first = true;
  for (;;) {
    DumpMessage m(dump_message_size, request);
    nlmsghdr* h = m.reply.h;
    const std::size_t cap = m.cap();
    if (first) {
      mnl_attr_put_u32(h, g::kDeviceIfindex, device->index);
      mnl_attr_put_strz(h, g::kDeviceIfname, device->name.c_str());
      mnl_attr_put_u16(h, g::kDeviceListenPort, device->listen_port);
      mnl_attr_put_u32(h, g::kDeviceFwmark, 0);
      if (device->private_key) {
        mnl_attr_put(h, g::kDevicePrivateKey, 32, device->private_key->data());
        const std::string secret(device->private_key->begin(), device->private_key->end());
        if (auto pub = x25519_public(secret)) {
          mnl_attr_put(h, g::kDevicePublicKey, 32, pub->data());
        }
      }
      first = false;
    }
    const std::size_t peer_before = peer, allowed_before = allowed;
    nlattr* peers = mnl_attr_nest_start_check(h, cap, g::kDevicePeers);
    while (peers && peer < device->peers.size()) {
      const FakePeer& p = device->peers[peer];
      nlattr* nest = mnl_attr_nest_start_check(h, cap, 0);
      if (!nest || !mnl_attr_put_check(h, cap, g::kPeerPublicKey, 32, p.public_key.data())) {
        if (nest) mnl_attr_nest_cancel(h, nest);
        break;
      }
      // The peer's own attributes come once, with its first part; the rest of a
      // split peer is its key and more allowed IPs.
      if (allowed == 0 && !put_peer_head(h, cap, p)) {
        mnl_attr_nest_cancel(h, nest);
        break;
      }
      const std::size_t from = allowed;
      nlattr* list =
          p.allowed.empty() ? nullptr : mnl_attr_nest_start_check(h, cap, g::kPeerAllowedIps);
      while (list && allowed < p.allowed.size() && put_allowed_ip(h, cap, p.allowed[allowed])) {
        ++allowed;
      }
      if (list) mnl_attr_nest_end(h, list);
      if (!p.allowed.empty() && allowed == from) {
        mnl_attr_nest_cancel(h, nest);
        break;
      }
      mnl_attr_nest_end(h, nest);
      if (allowed < p.allowed.size()) break;
      ++peer;
      allowed = 0;
    }
    if (peers) mnl_attr_nest_end(h, peers);
    out.push_back(m.reply.done());
    if (peer >= device->peers.size()) break;
    if (peer == peer_before && allowed == allowed_before && out.size() > 1) {
      return finish(request, {}, EMSGSIZE);  // a size too small for one entry
    }
  }
  Reply done(MNL_SOCKET_BUFFER_SIZE);
  done.h->nlmsg_type = NLMSG_DONE;
  done.h->nlmsg_flags = NLM_F_MULTI;
  done.h->nlmsg_seq = request->nlmsg_seq;
  *static_cast<int*>(mnl_nlmsg_put_extra_header(done.h, sizeof(int))) = 0;
  out.push_back(done.done());
  return out;
}

std::optional<FakeDevice> FakeWgKernel::device(const std::string& name) {
  std::lock_guard lock(mutex_);
  for (auto& [index, d] : devices_) {
    if (d.name == name) return d;
  }
  return std::nullopt;
}

std::vector<SetSeen> FakeWgKernel::sets() {
  std::lock_guard lock(mutex_);
  return sets_;
}

int FakeWgKernel::refused() {
  std::lock_guard lock(mutex_);
  return refused_;
}

}  // namespace trelk::testing_wg
