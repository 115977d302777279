#include "wg/wireguard.hpp"

#include <algorithm>
#include <cstring>

namespace trelk {

namespace {

// Converting an exported address to its typed pointer: the entry points really
// have these signatures (see the note on WgCreateAdapter), and both dlsym and
// GetProcAddress hand back code addresses through a data pointer.
template <typename Fn>
bool resolve(DriverLibrary& library, const char* name, Fn& out) {
  void* address = library.entry_point(name);
  out = reinterpret_cast<Fn>(address);
  return address != nullptr;
}

}  // namespace

Result<WireGuardApi> WireGuardLoader::get() {
  std::call_once(once_, [this] {
    library_ = port_.load_wireguard_library();
    if (!library_) {
      result_ = Result<WireGuardApi>::failure(kWgNotFound, ErrorKind::DriverMissing);
      return;
    }
    WireGuardApi api;
    api.port = &port_;
    api.driver = library_->driver_name();
    // Resolved in this order; the first missing one fails the whole load, and the
    // library stays loaded either way.
    bool complete = resolve(*library_, "WireGuardCreateAdapter", api.create_adapter) &&
                    resolve(*library_, "WireGuardCloseAdapter", api.close_adapter) &&
                    resolve(*library_, "WireGuardGetAdapterLUID", api.get_adapter_luid) &&
                    resolve(*library_, "WireGuardSetConfiguration", api.set_configuration) &&
                    resolve(*library_, "WireGuardGetConfiguration", api.get_configuration) &&
                    resolve(*library_, "WireGuardSetAdapterState", api.set_adapter_state);
    result_ = complete ? Result<WireGuardApi>(api)
                       : Result<WireGuardApi>::failure(kWgDamaged, ErrorKind::DriverMissing);
  });
  return *result_;
}

Result<WireGuardApi> load_wireguard(DriverPort& port) {
  static WireGuardLoader loader(port);
  return loader.get();
}

namespace {

// The peer's SOCKADDR_INET: an IPv4 address already in network order.
void put_endpoint(std::uint8_t* peer, std::uint32_t address, std::uint16_t port) {
  using namespace wg_blob;
  put_u16(peer + kPeerEndpoint, kAfInet);
  // sin_port is in network order: high byte first.
  peer[kPeerEndpoint + 2] = static_cast<std::uint8_t>(port >> 8);
  peer[kPeerEndpoint + 3] = static_cast<std::uint8_t>(port);
  std::memcpy(peer + kPeerEndpoint + 4, &address, 4);
}

}  // namespace

std::vector<std::uint8_t> build_full_config(const WgKey& private_key, const WgKey& peer_key,
                                            std::uint32_t endpoint_address,
                                            std::uint16_t endpoint_port,
                                            const std::vector<AllowedIp>& allowed) {
  using namespace wg_blob;
  // std::vector's storage comes from operator new, aligned for any scalar, which
  // covers the 8-byte alignment the driver expects of the header.
  std::vector<std::uint8_t> blob(kHeaderSize + kAllowedIpSize * allowed.size(), 0);
  std::uint8_t* b = blob.data();
  put_u32(b + kIfFlags, kIfHasPrivateKey | kIfReplacePeers);
  std::memcpy(b + kIfPrivateKey, private_key.data(), private_key.size());
  put_u32(b + kIfPeersCount, 1);

  std::uint8_t* peer = b + kInterfaceSize;
  put_u32(peer + kPeerFlags,
          kPeerHasPublicKey | kPeerHasKeepalive | kPeerHasEndpoint | kPeerReplaceAllowedIps);
  std::memcpy(peer + kPeerPublicKey, peer_key.data(), peer_key.size());
  put_u16(peer + kPeerKeepalive, 25);
  put_endpoint(peer, endpoint_address, endpoint_port);
  put_u32(peer + kPeerAllowedIpsCount, static_cast<std::uint32_t>(allowed.size()));

  for (std::size_t i = 0; i < allowed.size(); ++i) {
    std::uint8_t* entry = b + kHeaderSize + kAllowedIpSize * i;
    std::memcpy(entry + kAipAddress, &allowed[i].address, 4);
    put_u16(entry + kAipFamily, kAfInet);
    entry[kAipCidr] = allowed[i].prefix_length;
  }
  return blob;
}

std::vector<std::uint8_t> build_addition(const WgKey& peer_key,
                                         const std::vector<std::uint32_t>& addresses) {
  std::vector<AllowedIp> allowed;
  for (auto address : addresses) allowed.push_back(AllowedIp{address, 32});
  return build_addition(peer_key, allowed);
}

std::vector<std::uint8_t> build_addition(const WgKey& peer_key,
                                         const std::vector<AllowedIp>& allowed) {
  using namespace wg_blob;
  std::vector<std::uint8_t> blob(kHeaderSize + kAllowedIpSize * allowed.size(), 0);
  std::uint8_t* b = blob.data();
  put_u32(b + kIfPeersCount, 1);
  std::uint8_t* peer = b + kInterfaceSize;
  put_u32(peer + kPeerFlags, kPeerHasPublicKey | kPeerUpdateOnly);
  std::memcpy(peer + kPeerPublicKey, peer_key.data(), peer_key.size());
  put_u32(peer + kPeerAllowedIpsCount, static_cast<std::uint32_t>(allowed.size()));
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    std::uint8_t* entry = b + kHeaderSize + kAllowedIpSize * i;
    std::memcpy(entry + kAipAddress, &allowed[i].address, 4);
    put_u16(entry + kAipFamily, kAfInet);
    entry[kAipCidr] = allowed[i].prefix_length;
  }
  return blob;
}

std::vector<std::uint8_t> build_endpoint_change(const WgKey& peer_key, std::uint32_t address,
                                                std::uint16_t port) {
  using namespace wg_blob;
  std::vector<std::uint8_t> blob(kHeaderSize, 0);
  // Listen port 0: a new socket on a port of the system's choosing.
  put_u32(blob.data() + kIfFlags, kIfHasListenPort);
  put_u32(blob.data() + kIfPeersCount, 1);
  std::uint8_t* peer = blob.data() + kInterfaceSize;
  put_u32(peer + kPeerFlags, kPeerHasPublicKey | kPeerHasEndpoint | kPeerUpdateOnly);
  std::memcpy(peer + kPeerPublicKey, peer_key.data(), peer_key.size());
  put_endpoint(peer, address, port);
  return blob;
}

std::optional<PeerCounters> first_peer_counters(const std::uint8_t* data, std::size_t size) {
  using namespace wg_blob;
  if (size < kInterfaceSize || get_u32(data + kIfPeersCount) == 0) return std::nullopt;
  if (size < kHeaderSize) return std::nullopt;
  const std::uint8_t* peer = data + kInterfaceSize;
  return PeerCounters{get_u64(peer + kPeerTxBytes), get_u64(peer + kPeerRxBytes),
                      get_u64(peer + kPeerLastHandshake)};
}

std::optional<PeerCounters> read_peer_counters(const WireGuardApi& api, WgAdapter adapter) {
  // A tunnel with thousands of allowed addresses reads back larger than the first
  // buffer; the driver then gives the size it needs (ERROR_MORE_DATA). The
  // configuration may grow between two calls, hence a few tries, each bounded.
  constexpr std::uint32_t kLargestReadBack = 16u << 20;
  std::uint32_t want = wg_blob::kReadBackSize;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // 8-byte words, for the header's alignment.
    std::vector<std::uint64_t> buffer((want + 7) / sizeof(std::uint64_t), 0);
    const auto capacity = static_cast<std::uint32_t>(buffer.size() * sizeof(std::uint64_t));
    std::uint32_t size = capacity;
    if (api.get_configuration(adapter, buffer.data(), &size)) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
      return first_peer_counters(bytes, std::min(size, capacity));
    }
    if (size <= capacity || size > kLargestReadBack) return std::nullopt;
    want = size;
  }
  return std::nullopt;
}

}  // namespace trelk
