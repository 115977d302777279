#pragma once
// What the virtual machine's test and benchmark share: namespaces wired with veth,
// a WireGuard end made through either Linux driver, and the product's tunnel
// brought up against it. Needs root and iproute2's `ip`.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.hpp"
#include "linux/netns_fixture.hpp"
#include "link/keypair.hpp"
#include "net/ping.hpp"
#include "platform/linux/fd_linux.hpp"
#include "platform/linux/net_linux.hpp"
#include "platform/linux/tunnel_linux.hpp"
#include "wg/tunnel.hpp"

namespace trelk::vm {

inline int sh(const std::string& line) {
  const int rc = std::system(line.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline bool in_netns(const std::string& ns, const std::function<void()>& body) {
  return testing_ns::in_namespace(ns, body);
}

struct Keys {
  std::string secret;  // 32 raw bytes
  std::string pub;
};

inline Keys keys(char seed) {
  Keys k{std::string(32, seed), {}};
  k.pub = x25519_public(k.secret).value_or(std::string(32, '\0'));
  return k;
}

inline WgKey raw_key(const std::string& bytes) {
  WgKey key{};
  std::memcpy(key.data(), bytes.data(), std::min(bytes.size(), key.size()));
  return key;
}

// One Linux driver chosen by name ("kernel", "wireguard-go"), kept loaded.
struct Driver {
  explicit Driver(const std::string& which) {
    setenv("TRELK_WIREGUARD_DRIVER", which.c_str(), 1);
    api = loader.get();
    unsetenv("TRELK_WIREGUARD_DRIVER");
  }
  LinuxDriver port;
  WireGuardLoader loader{port};
  Result<WireGuardApi> api = Result<WireGuardApi>::failure("not loaded", ErrorKind::DriverMissing);
};

// The far end: a WireGuard link `name` made through `api` in the calling thread's
// namespace, listening on `port`, with `peer` allowed from `peer_address`, and
// `address`/24 on it. Null when something failed.
inline WgAdapter far_end(const WireGuardApi& api, const std::string& name, const Keys& self,
                         std::uint16_t port, const Keys& peer, const std::string& peer_address,
                         const std::string& address, const std::string& ns) {
  const std::u16string name16(name.begin(), name.end());
  WgAdapter adapter = api.create_adapter(name16.c_str(), name16.c_str(), nullptr);
  if (!adapter) return nullptr;
  auto blob = build_full_config(raw_key(self.secret), raw_key(peer.pub), 0, 0,
                                {{*parse_ipv4(peer_address), 32}});
  using namespace wg_blob;
  // No endpoint and no keepalive: the far end learns the client's address from
  // its first handshake, as a relay does.
  put_u32(&blob[kIfFlags], get_u32(&blob[kIfFlags]) | kIfHasListenPort);
  put_u16(&blob[kIfListenPort], port);
  put_u32(&blob[kInterfaceSize + kPeerFlags], kPeerHasPublicKey | kPeerReplaceAllowedIps);
  if (!api.set_configuration(adapter, blob.data(), static_cast<std::uint32_t>(blob.size())) ||
      sh("ip -n " + ns + " addr add " + address + "/24 dev " + name) != 0) {
    api.close_adapter(adapter);
    return nullptr;
  }
  return adapter;
}

inline std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The product's tunnel in the calling thread's namespace, its driver chosen as
// the product chooses unless `which` names one.
struct ClientTunnel {
  explicit ClientTunnel(const std::string& which = "") {
    if (!which.empty()) setenv("TRELK_WIREGUARD_DRIVER", which.c_str(), 1);
    loaded = loader.get();
    unsetenv("TRELK_WIREGUARD_DRIVER");
  }
  LinuxNet net;
  LinuxRoutes routes;
  LinuxDriver driver;
  WireGuardLoader loader{driver};
  Result<WireGuardApi> loaded = Result<WireGuardApi>::failure("", ErrorKind::DriverMissing);
  TunnelManager tunnel{routes, net, [this] { return loader.get(); }, unix_now};

  // Up, and waits for the first handshake (slow under an emulated CPU).
  Result<std::monostate> up(const TunnelConfig& config, std::chrono::seconds wait) {
    auto rc = tunnel.up(config);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (rc && !tunnel.stats().handshakeAge && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return rc;
  }

  std::optional<double> echo_ms(std::uint32_t to) {
    EchoRequest request{to, 0, 0, std::vector<std::uint8_t>(32, 0x67), 2000};
    const auto start = std::chrono::steady_clock::now();
    auto reply = net.echo(request);
    if (!reply || !reply->success) return std::nullopt;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  }
};

inline TunnelConfig client_config(const Keys& client, const Keys& server,
                                  const std::string& endpoint,
                                  std::vector<std::string> prefixes = {}) {
  return TunnelConfig{base64_encode(client.secret), "10.9.0.2/24", "10.9.0.1",
                      base64_encode(server.pub),    endpoint,      std::move(prefixes)};
}

}  // namespace trelk::vm
