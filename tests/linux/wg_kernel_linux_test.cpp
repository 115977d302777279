// The kernel WireGuard driver: against the stand-in kernel (its real send and
// receive code, split sets and dumps, errors), and side by side with the
// wireguard-go driver, the same configurations ending in the same device state.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "linux/fake_wg_kernel.hpp"
#include "net/ping.hpp"
#include "platform/linux/wg_genl_linux.hpp"
#include "netns_fixture.hpp"
#include "platform/linux/fd_linux.hpp"
#include "platform/linux/tunnel_linux.hpp"
#include "platform/linux/wg_kernel_linux.hpp"
#include "wg/addressing.hpp"
#include "wg/tunnel.hpp"

namespace trelk {
namespace {

using namespace wg_blob;
using testing_wg::FakeWgKernel;

// The driver port of a product whose kernel is `kernel`.
class KernelPort final : public DriverPort {
 public:
  // Shares the KernelWireGuard with the test, which reaches it directly, for example to call
  // delete_link.
  explicit KernelPort(std::shared_ptr<KernelWireGuard> kernel) : kernel_(std::move(kernel)) {}
  std::unique_ptr<DriverLibrary> load_wireguard_library() override {
    return kernel_driver_library(kernel_);
  }
  // Reports the calling thread's errno as the driver error, which is how the EEXIST, EINVAL,
  // EBUSY, EMSGSIZE and ENODEV checks below read it.
  std::uint32_t last_error() override { return static_cast<std::uint32_t>(errno); }

 private:
  std::shared_ptr<KernelWireGuard> kernel_;
};

// --- Layouts written by hand, and read back into comparable text ----------------

struct PeerSpec {
  std::uint8_t key_byte = 1;  // the public key: 32 times this byte
  std::uint32_t flags = kPeerHasPublicKey;
  // A psk_byte of 0 means no preshared key; layout() adds kPeerHasPresharedKey only when the byte
  // is nonzero.
  std::uint8_t psk_byte = 0;
  // The keepalive is written as given, but the keepalive flag must come from the caller in flags.
  std::uint16_t keepalive = 0;
  std::string endpoint;  // "a.b.c.d:port", "[v6]:port" or empty
  // Each entry is "address/cidr"; a ':' in the address makes it IPv6.
  std::vector<std::string> allowed;
};

// Lays the endpoint out like a socket address: family at byte 0, port big-endian at bytes 2 and 3,
// then an IPv4 address at offset 4 or an IPv6 address at offset 8. For "[2001:db8::5]:4500" the
// last ':' is at index 13, so substr(1, 11) yields the address without its brackets.
void put_endpoint(std::uint8_t* e, const std::string& text) {
  const auto colon = text.rfind(':');
  const unsigned port = static_cast<unsigned>(std::stoul(text.substr(colon + 1)));
  e[2] = static_cast<std::uint8_t>(port >> 8);
  e[3] = static_cast<std::uint8_t>(port);
  if (text[0] == '[') {
    put_u16(e, kAfInet6);
    inet_pton(AF_INET6, text.substr(1, colon - 2).c_str(), e + 8);
  } else {
    put_u16(e, kAfInet);
    inet_pton(AF_INET, text.substr(0, colon).c_str(), e + 4);
  }
}

// Sizes the blob before writing, so nothing moves while pointers into it are held. The interface
// header comes first, then for each peer a fixed record followed by its allowed IPs. For example,
// peers with 60 and 2 allowed IPs need kInterfaceSize + 2*kPeerSize + 62*kAllowedIpSize bytes.
std::vector<std::uint8_t> layout(std::uint32_t if_flags, std::uint8_t private_byte,
                                 std::uint16_t port, const std::vector<PeerSpec>& peers) {
  std::size_t size = kInterfaceSize;
  for (const auto& p : peers) size += kPeerSize + kAllowedIpSize * p.allowed.size();
  std::vector<std::uint8_t> blob(size, 0);
  put_u32(&blob[kIfFlags], if_flags);
  std::memset(&blob[kIfPrivateKey], private_byte, 32);
  put_u16(&blob[kIfListenPort], port);
  put_u32(&blob[kIfPeersCount], static_cast<std::uint32_t>(peers.size()));
  std::size_t at = kInterfaceSize;
  for (const auto& p : peers) {
    std::uint8_t* peer = &blob[at];
    std::uint32_t flags = p.flags;
    // The preshared-key and endpoint flags are derived from the data, so a PeerSpec only needs to
    // name the other flags.
    if (p.psk_byte) flags |= kPeerHasPresharedKey;
    if (!p.endpoint.empty()) flags |= kPeerHasEndpoint;
    put_u32(peer + kPeerFlags, flags);
    std::memset(peer + kPeerPublicKey, p.key_byte, 32);
    std::memset(peer + kPeerPresharedKey, p.psk_byte, 32);
    put_u16(peer + kPeerKeepalive, p.keepalive);
    if (!p.endpoint.empty()) put_endpoint(peer + kPeerEndpoint, p.endpoint);
    put_u32(peer + kPeerAllowedIpsCount, static_cast<std::uint32_t>(p.allowed.size()));
    at += kPeerSize;
    for (const auto& text : p.allowed) {
      const auto slash = text.find('/');
      const std::string address = text.substr(0, slash);
      std::uint8_t* entry = &blob[at];
      const bool v6 = address.find(':') != std::string::npos;
      inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), entry + kAipAddress);
      put_u16(entry + kAipFamily, v6 ? kAfInet6 : kAfInet);
      // The prefix length is whatever follows the '/', stored in one byte.
      entry[kAipCidr] = static_cast<std::uint8_t>(std::stoul(text.substr(slash + 1)));
      at += kAllowedIpSize;
    }
  }
  return blob;
}

// If inet_ntop fails, the zeroed buffer yields an empty string.
std::string address_text(std::uint16_t family, const std::uint8_t* a) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == kAfInet ? AF_INET : AF_INET6, a, text, sizeof(text));
  return text;
}

// The device as text: private key, port, then the peers sorted by key, each with
// its sorted allowed IPs. Counters and the handshake are left out.
std::string state_text(const std::vector<std::uint8_t>& blob, bool with_port = true) {
  // A blob shorter than the interface header, including the empty result of a failed read_back,
  // reads as "(short)".
  if (blob.size() < kInterfaceSize) return "(short)";
  std::ostringstream out;
  const std::uint8_t* b = blob.data();
  // The private key is printed as its repeated byte, or -1 when its flag is absent. For example,
  // 0x48 prints as 72, as in the expected text below.
  out << "private " << ((get_u32(b + kIfFlags) & kIfHasPrivateKey) ? int(b[kIfPrivateKey]) : -1);
  if (with_port) out << " port " << get_u16(b + kIfListenPort);
  std::vector<std::string> peers;
  std::size_t at = kInterfaceSize;
  // Both loops stop at the stated count or at the end of the blob, whichever comes first, so an
  // inconsistent blob gives partial text instead of an overread.
  for (std::uint32_t i = 0; i < get_u32(b + kIfPeersCount) && at + kPeerSize <= blob.size(); ++i) {
    const std::uint8_t* p = b + at;
    std::ostringstream peer;
    peer << "\n  peer " << int(p[kPeerPublicKey]) << " psk " << int(p[kPeerPresharedKey])
         << " keepalive " << get_u16(p + kPeerKeepalive);
    const std::uint8_t* e = p + kPeerEndpoint;
    if (get_u32(p + kPeerFlags) & kPeerHasEndpoint) {
      const std::uint16_t family = get_u16(e);
      // The port is put back together from its big-endian bytes 2 and 3.
      peer << " endpoint " << address_text(family, e + (family == kAfInet ? 4 : 8)) << ":"
           << ((e[2] << 8) | e[3]);
    }
    const std::uint32_t count = get_u32(p + kPeerAllowedIpsCount);
    at += kPeerSize;
    std::vector<std::string> allowed;
    for (std::uint32_t k = 0; k < count && at + kAllowedIpSize <= blob.size(); ++k) {
      const std::uint8_t* entry = b + at;
      allowed.push_back(address_text(get_u16(entry + kAipFamily), entry) + "/" +
                        std::to_string(entry[kAipCidr]));
      at += kAllowedIpSize;
    }
    // Sorting allowed IPs and then peers makes the text independent of the order a driver or a
    // split dump returns them in.
    std::sort(allowed.begin(), allowed.end());
    for (const auto& a : allowed) peer << " " << a;
    peers.push_back(peer.str());
  }
  std::sort(peers.begin(), peers.end());
  for (const auto& p : peers) out << p;
  return out.str();
}

// Starts with kReadBackSize bytes and trims to the size the driver reports. On failure it returns
// an empty vector.
std::vector<std::uint8_t> read_back(const WireGuardApi& api, WgAdapter adapter) {
  std::vector<std::uint8_t> blob(kReadBackSize);
  std::uint32_t size = kReadBackSize;
  if (!api.get_configuration(adapter, blob.data(), &size)) return {};
  blob.resize(size);
  return blob;
}

std::vector<AllowedIp> prefixes(int count) {
  std::vector<AllowedIp> out;
  for (int i = 0; i < count; ++i) {
    // 100.64.0.0/10 and on, one /32 each: distinct, like a large game's list.
    out.push_back({htonl(0x64400000u + static_cast<std::uint32_t>(i) * 4), 32});
  }
  return out;
}

class KernelDriverOnFake : public testing::Test {
 protected:
  // Builds the kernel over the fake's opener with the given message size, then the port and loader
  // on top. All of them are kept as members for the rest of the test.
  WireGuardApi load(std::size_t message_size = kWgMessageSize) {
    kernel_ = std::make_shared<KernelWireGuard>(fake_.opener(), message_size);
    port_ = std::make_unique<KernelPort>(kernel_);
    loader_ = std::make_unique<WireGuardLoader>(*port_);
    auto api = loader_->get();
    EXPECT_TRUE(api);
    return api ? api.value() : WireGuardApi{};
  }

  FakeWgKernel fake_;
  std::shared_ptr<KernelWireGuard> kernel_;
  std::unique_ptr<KernelPort> port_;
  std::unique_ptr<WireGuardLoader> loader_;
  // The private key byte 0x48 shows as "private 72", and the relay's byte 7 as "peer 7", in
  // state_text.
  WgKey private_key_ = [] {
    WgKey k{};
    k.fill(0x48);
    return k;
  }();
  WgKey relay_ = [] {
    WgKey k{};
    k.fill(7);
    return k;
  }();
};

TEST_F(KernelDriverOnFake, FamilyLookUpDecides) {
  auto kernel = std::make_shared<KernelWireGuard>(fake_.opener());
  // resolve() returns 0 when the generic netlink family is found and ENOENT when the fake hides
  // it.
  EXPECT_EQ(kernel->resolve(), 0);
  FakeWgKernel without;
  without.has_family = false;
  EXPECT_EQ(KernelWireGuard(without.opener()).resolve(), ENOENT);
}

// A bring-up with the largest prefix list, a learned addition, a second bring-up
// that replaces everything, and the close: through the six entry points.
TEST_F(KernelDriverOnFake, LargeSetsSplitWithReplaceFlagsOnlyFirst) {
  WireGuardApi api = load();
  EXPECT_STREQ(api.driver, "kernel");
  WgAdapter adapter = api.create_adapter(kTunnelName, kTunnelName, nullptr);
  ASSERT_NE(adapter, nullptr) << api.last_error();
  auto device = fake_.device("trelk");
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->up) << "routes need the link up";
  std::uint64_t luid = 0;
  api.get_adapter_luid(adapter, &luid);
  // The adapter LUID is the link's index, which the error test later passes to delete_link.
  EXPECT_EQ(luid, device->index);

  const auto full = build_full_config(private_key_, relay_, *parse_ipv4("198.18.3.2"), 51820,
                                      prefixes(static_cast<int>(kMaxPrefixes)));
  ASSERT_EQ(api.set_configuration(adapter, full.data(), static_cast<std::uint32_t>(full.size())),
            1);
  const auto sets = fake_.sets();
  ASSERT_GT(sets.size(), 2u) << "about 28 bytes per allowed IP cannot fit in one message";
  for (std::size_t i = 0; i < sets.size(); ++i) {
    // Only the first message may replace peers and allowed IPs; each later message adds with
    // update-only. Otherwise each batch would wipe out the one before it.
    EXPECT_EQ(sets[i].replace_peers, i == 0) << "message " << i;
    ASSERT_EQ(sets[i].peer_flags.size(), 1u);
    EXPECT_EQ(sets[i].peer_flags[0],
              i == 0 ? wg_genl::kPeerReplaceAllowedIps : wg_genl::kPeerUpdateOnly)
        << "message " << i;
  }
  device = fake_.device("trelk");
  ASSERT_EQ(device->peers.size(), 1u);
  EXPECT_EQ(device->peers[0].allowed.size(), kMaxPrefixes);
  // The relay peer's keepalive of 25 comes from build_full_config.
  EXPECT_EQ(device->peers[0].keepalive, 25);

  const auto addition =
      build_addition(relay_, std::vector<std::uint32_t>{*parse_ipv4("203.0.114.9")});
  ASSERT_EQ(
      api.set_configuration(adapter, addition.data(), static_cast<std::uint32_t>(addition.size())),
      1);
  auto back = read_back(api, adapter);
  // One peer with kMaxPrefixes + 1 allowed IPs, so the addition was appended rather than replacing
  // the list.
  ASSERT_EQ(back.size(), kHeaderSize + kAllowedIpSize * (kMaxPrefixes + 1));
  EXPECT_NE(state_text(back).find("203.0.114.9/32"), std::string::npos);
  const auto counters = first_peer_counters(back.data(), back.size());
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->last_handshake, 0u) << "never handshaken";

  const auto again = build_full_config(private_key_, relay_, *parse_ipv4("198.18.3.2"), 51820,
                                       {{*parse_ipv4("10.7.0.1"), 32}});
  ASSERT_EQ(api.set_configuration(adapter, again.data(), static_cast<std::uint32_t>(again.size())),
            1);
  EXPECT_EQ(state_text(read_back(api, adapter)),
            "private 72 port 0\n  peer 7 psk 0 keepalive 25 endpoint 198.18.3.2:51820 10.7.0.1/32");

  api.close_adapter(adapter);
  EXPECT_FALSE(fake_.device("trelk")) << "the link goes with the adapter";
}

// The kernel splits a dump wherever its message is full, inside a peer's allowed
// IPs too; every size must read back the same device.
TEST_F(KernelDriverOnFake, SplitDumpsReadBackWhole) {
  std::vector<PeerSpec> peers = {
      {1, kPeerHasPublicKey | kPeerHasKeepalive, 0, 25, "198.18.3.2:51820", {}},
      {2, kPeerHasPublicKey, 9, 0, "[2001:db8::5]:4500", {"2001:db8:1::/48", "10.1.0.0/16"}},
      {3, kPeerHasPublicKey, 0, 0, "", {}},
  };
  // Sixty /24 prefixes on the first peer, enough that small dump sizes split within its allowed-IP
  // list.
  for (int i = 0; i < 60; ++i) peers[0].allowed.push_back("10.2." + std::to_string(i) + ".0/24");
  const auto config =
      layout(kIfHasPrivateKey | kIfHasListenPort | kIfReplacePeers, 0x48, 40000, peers);
  // A 1024-byte message size also splits the set into several messages.
  WireGuardApi api = load(1024);
  WgAdapter adapter = api.create_adapter(kTunnelName, kTunnelName, nullptr);
  ASSERT_NE(adapter, nullptr);
  ASSERT_EQ(
      api.set_configuration(adapter, config.data(), static_cast<std::uint32_t>(config.size())), 1);
  const std::string expected = state_text(config);
  // 260, 333 and 1000 bytes cut the dump at different points inside peers and allowed-IP lists,
  // while 65536 holds it in one message.
  for (std::size_t size : {260u, 333u, 1000u, 65536u}) {
    fake_.dump_message_size = size;
    EXPECT_EQ(state_text(read_back(api, adapter)), expected) << "dump messages of " << size;
  }
  api.close_adapter(adapter);
}

TEST_F(KernelDriverOnFake, ErrorsComeBackAsTheThreadsError) {
  WireGuardApi api = load();
  WgAdapter adapter = api.create_adapter(kTunnelName, kTunnelName, nullptr);
  ASSERT_NE(adapter, nullptr);

  EXPECT_EQ(api.create_adapter(kTunnelName, kTunnelName, nullptr), nullptr);
  EXPECT_EQ(api.last_error(), std::uint32_t{EEXIST}) << "a second link of the same name";

  // A broken layout is refused before anything reaches the kernel.
  auto broken =
      build_full_config(private_key_, relay_, *parse_ipv4("198.18.3.2"), 51820, prefixes(3));
  // Setting the flags to keepalive alone removes kPeerHasPublicKey from the first peer, which the
  // driver rejects with EINVAL.
  put_u32(&broken[kInterfaceSize + kPeerFlags], kPeerHasKeepalive);
  EXPECT_EQ(
      api.set_configuration(adapter, broken.data(), static_cast<std::uint32_t>(broken.size())), 0);
  EXPECT_EQ(api.last_error(), std::uint32_t{EINVAL});
  // One byte short of the built layout, so the blob is incomplete.
  auto truncated = build_full_config(private_key_, relay_, 1, 1, prefixes(3));
  EXPECT_EQ(api.set_configuration(adapter, truncated.data(),
                                  static_cast<std::uint32_t>(truncated.size() - 1)),
            0);
  EXPECT_EQ(api.last_error(), std::uint32_t{EINVAL});
  // Neither rejected layout produced a set message.
  EXPECT_TRUE(fake_.sets().empty());

  // The fake fails every set with EBUSY, and the driver reports that value; clearing it lets the
  // same configuration succeed.
  fake_.fail_sets_with = EBUSY;
  const auto good = build_full_config(private_key_, relay_, 1, 1, prefixes(3));
  EXPECT_EQ(api.set_configuration(adapter, good.data(), static_cast<std::uint32_t>(good.size())),
            0);
  EXPECT_EQ(api.last_error(), std::uint32_t{EBUSY});
  fake_.fail_sets_with = 0;
  ASSERT_EQ(api.set_configuration(adapter, good.data(), static_cast<std::uint32_t>(good.size())),
            1);

  std::uint32_t tiny = 100;
  std::vector<std::uint8_t> small(tiny);
  // A 100-byte buffer is too small. The call fails with EMSGSIZE and writes the needed size back
  // into tiny.
  EXPECT_EQ(api.get_configuration(adapter, small.data(), &tiny), 0);
  EXPECT_EQ(api.last_error(), std::uint32_t{EMSGSIZE});
  EXPECT_EQ(tiny, kHeaderSize + 3 * kAllowedIpSize) << "the size needed";
  EXPECT_EQ(fake_.refused(), 0) << "the device is only read as a dump";

  // The link removed behind the driver's back.
  std::uint64_t luid = 0;
  api.get_adapter_luid(adapter, &luid);
  // The LUID is the link index, so deleting it leaves the adapter pointing at a missing device.
  // Later calls then report ENODEV.
  ASSERT_EQ(kernel_->delete_link(static_cast<unsigned>(luid)), 0);
  EXPECT_EQ(api.set_configuration(adapter, good.data(), static_cast<std::uint32_t>(good.size())),
            0);
  EXPECT_EQ(api.last_error(), std::uint32_t{ENODEV});
  EXPECT_EQ(api.set_adapter_state(adapter, kWgAdapterStateUp), 0);
  EXPECT_EQ(api.last_error(), std::uint32_t{ENODEV});
  api.close_adapter(adapter);

  // A message size too small for one allowed IP is reported, not looped on.
  KernelWireGuard cramped(fake_.opener(), 100);
  unsigned index = 0;
  ASSERT_EQ(cramped.create_link("tkc", index), 0);
  EXPECT_EQ(cramped.set_device(index, good.data(), good.size()), EMSGSIZE);
}

TEST(KernelDriverChoice, KernelWhenTheFamilyResolvesElseWireGuardGo) {
  // Whether the running kernel has the WireGuard family decides which driver the default choice
  // must pick.
  const bool kernel_has_it = KernelWireGuard().resolve() == 0;
  LinuxDriver beside;  // trelk_tests is built next to wireguard.so
  auto chosen = beside.load_wireguard_library();
  ASSERT_TRUE(chosen);
  EXPECT_STREQ(chosen->driver_name(), kernel_has_it ? "kernel" : "wireguard-go");

  // The environment variable forces a driver. Forcing "kernel" yields null wherever the family
  // does not resolve.
  setenv("TRELK_WIREGUARD_DRIVER", "wireguard-go", 1);
  auto go = beside.load_wireguard_library();
  setenv("TRELK_WIREGUARD_DRIVER", "kernel", 1);
  auto kernel_only = beside.load_wireguard_library();
  unsetenv("TRELK_WIREGUARD_DRIVER");
  ASSERT_TRUE(go);
  EXPECT_STREQ(go->driver_name(), "wireguard-go");
  EXPECT_EQ(kernel_only != nullptr, kernel_has_it);

  TunnelStats stats;
  stats.up = true;
  stats.driver = "kernel";
  EXPECT_EQ(to_json(stats)["driver"], "kernel");
  // to_json writes "driver" only when stats.driver is set.
  EXPECT_FALSE(to_json(TunnelStats{}).contains("driver")) << "absent where there is no choice";
}

// --- Both drivers, one history of configurations ---------------------------------

// Where the kernel has WireGuard (the virtual machine's suite) the kernel side is
// the real one; elsewhere the stand-in.
TEST(KernelDriverDifferential, SameConfigurationsSameDeviceState) {
  if (auto why = testing_ns::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (testing_ns::sh("command -v wireguard-go >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "wireguard-go is not installed (scripts/deps/tunnel.apt)";
  }
  const std::uint32_t set_all = kIfHasPrivateKey | kIfHasListenPort | kIfReplacePeers;
  const std::uint32_t keep = kPeerHasPublicKey | kPeerHasKeepalive;
  // One peer that replaces its allowed IPs and keeps alive every 25 seconds.
  std::vector<PeerSpec> many = {{1, keep | kPeerReplaceAllowedIps, 0, 25, "198.18.3.2:51820", {}}};
  // As many as a bring-up takes: several messages each way, on the kernel too.
  for (int i = 0; i < static_cast<int>(kMaxPrefixes); ++i) {
    many[0].allowed.push_back("100." + std::to_string(64 + i / 256) + "." +
                              std::to_string(i % 256) + ".0/24");
  }
  // Each step is applied to both devices in order, and their state is compared after every step,
  // so later steps act on what earlier ones left.
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> history = {
      {"bring-up", layout(set_all, 0x48, 41000, many)},
      {"addition", layout(0, 0, 0,
                          {{1,
                            kPeerHasPublicKey | kPeerUpdateOnly,
                            0,
                            0,
                            "",
                            {"203.0.114.9/32", "10.7.0.1/32"}}})},
      {"second peer takes a prefix",
       layout(0, 0, 0,
              {{2, keep, 9, 0, "[2001:db8::5]:4500", {"2001:db8:1::/48", "10.7.0.1/32"}}})},
      {"update-only of an unknown peer",
       layout(0, 0, 0, {{3, kPeerHasPublicKey | kPeerUpdateOnly, 0, 0, "", {"10.9.0.0/16"}}})},
      {"new key and port", layout(kIfHasPrivateKey | kIfHasListenPort, 0x21, 41001, {})},
      {"replaced allowed IPs",
       layout(0, 0, 0,
              {{1, kPeerHasPublicKey | kPeerReplaceAllowedIps, 0, 0, "", {"10.3.0.0/16"}}})},
      {"removed peer", layout(0, 0, 0, {{2, kPeerHasPublicKey | kPeerRemove, 0, 0, "", {}}})},
      {"replaced peers",
       layout(kIfReplacePeers, 0, 0, {{4, keep, 0, 10, "198.18.3.9:1", {"10.4.0.0/16"}}})},
  };

  // A namespace each: both devices listen on the same ports.
  testing_ns::Namespaces ns("kdd");
  const std::string go_ns = ns.add("g"), kernel_ns = ns.add("k");
  for (const auto& name : {go_ns, kernel_ns}) {
    ASSERT_EQ(testing_ns::sh("ip -n " + name + " link set lo up"), 0);
  }
  // The variable is set only while the loader picks its library, so the kernel side below chooses
  // freely.
  setenv("TRELK_WIREGUARD_DRIVER", "wireguard-go", 1);
  LinuxDriver go_port;
  WireGuardLoader go_loader(go_port);
  auto go = go_loader.get();
  unsetenv("TRELK_WIREGUARD_DRIVER");
  ASSERT_TRUE(go) << go.error();

  FakeWgKernel fake;
  const bool real_kernel = KernelWireGuard().resolve() == 0;
  // Uses the running kernel when the family resolves, otherwise the fake with 2048-byte messages.
  auto kernel = real_kernel ? std::make_shared<KernelWireGuard>()
                            : std::make_shared<KernelWireGuard>(fake.opener(), 2048);
  KernelPort kernel_port(kernel);
  WireGuardLoader kernel_loader(kernel_port);
  auto k = kernel_loader.get();
  ASSERT_TRUE(k);

  // The process id modulo 100000 adds at most five digits to the three-letter prefix, keeping runs
  // apart.
  std::u16string go_name = u"tkg", k_name = u"tkk";
  for (char c : std::to_string(getpid() % 100000)) {
    go_name.push_back(static_cast<char16_t>(c));
    k_name.push_back(static_cast<char16_t>(c));
  }
  WgAdapter a = nullptr, b = nullptr;
  // Each adapter is created inside its own namespace, so its link and listen port live there.
  testing_ns::in_namespace(
      go_ns, [&] { a = go.value().create_adapter(go_name.c_str(), go_name.c_str(), nullptr); });
  testing_ns::in_namespace(
      kernel_ns, [&] { b = k.value().create_adapter(k_name.c_str(), k_name.c_str(), nullptr); });
  ASSERT_NE(a, nullptr) << go.value().last_error();
  ASSERT_NE(b, nullptr) << k.value().last_error();
  // Every step's set and read-back happen inside the device's namespace.
  for (const auto& [step, blob] : history) {
    const auto size = static_cast<std::uint32_t>(blob.size());
    std::string go_state, kernel_state;
    testing_ns::in_namespace(go_ns, [&] {
      EXPECT_EQ(go.value().set_configuration(a, blob.data(), size), 1)
          << step << ": " << go.value().last_error();
      go_state = state_text(read_back(go.value(), a));
    });
    testing_ns::in_namespace(kernel_ns, [&] {
      EXPECT_EQ(k.value().set_configuration(b, blob.data(), size), 1)
          << step << ": " << k.value().last_error();
      kernel_state = state_text(read_back(k.value(), b));
    });
    // The port is part of the compared text, so both drivers must report the same listen port
    // after each step.
    EXPECT_EQ(kernel_state, go_state)
        << "after " << step << (real_kernel ? " (kernel)" : " (stand-in kernel)");
  }
  // Each adapter is closed from the namespace it was created in.
  testing_ns::in_namespace(go_ns, [&] { go.value().close_adapter(a); });
  testing_ns::in_namespace(kernel_ns, [&] { k.value().close_adapter(b); });
}

}  // namespace
}  // namespace trelk
