#pragma once
// The WireGuard driver library: its six entry points, loaded once per process, and
// the binary configuration it takes and gives back.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "platform/driver_port.hpp"

namespace trelk {

// The entry points' C signatures, written for 64-bit Windows where WINAPI is the
// one x64 calling convention: the adapter handle is an opaque pointer, BOOL an int,
// DWORD 32 bits, NET_LUID 64 bits, WCHAR a 16-bit unit, the state enum an int.
// Our Linux driver library exports the same signatures.
using WgAdapter = void*;
using WgCreateAdapter = WgAdapter (*)(const char16_t* name, const char16_t* tunnel_type,
                                      const void* requested_guid);
using WgCloseAdapter = void (*)(WgAdapter adapter);
using WgGetAdapterLuid = void (*)(WgAdapter adapter, std::uint64_t* luid);
using WgSetConfiguration = int (*)(WgAdapter adapter, const void* config, std::uint32_t bytes);
using WgGetConfiguration = int (*)(WgAdapter adapter, void* config, std::uint32_t* bytes);
using WgSetAdapterState = int (*)(WgAdapter adapter, int state);

inline constexpr int kWgAdapterStateUp = 1;

struct WireGuardApi {
  WgCreateAdapter create_adapter = nullptr;
  WgCloseAdapter close_adapter = nullptr;
  WgGetAdapterLuid get_adapter_luid = nullptr;
  WgSetConfiguration set_configuration = nullptr;
  WgGetConfiguration get_configuration = nullptr;
  WgSetAdapterState set_adapter_state = nullptr;
  DriverPort* port = nullptr;  // for the thread's last error after a failed call
  const char* driver = "";     // the library's driver_name

  std::uint32_t last_error() const { return port->last_error(); }
};

inline constexpr const char* kWgNotFound = "Не найден wireguard.dll — переустановите приложение";
inline constexpr const char* kWgDamaged = "wireguard.dll повреждён";

// One load attempt kept for the life of the object: concurrent first callers wait
// for the single attempt and all see its result; the library is never unloaded.
class WireGuardLoader {
 public:
  explicit WireGuardLoader(DriverPort& port) : port_(port) {}
  Result<WireGuardApi> get();

 private:
  DriverPort& port_;
  std::once_flag once_;
  std::optional<Result<WireGuardApi>> result_;
  std::unique_ptr<DriverLibrary> library_;
};

// The process-wide table, loaded through `port` on the first call.
Result<WireGuardApi> load_wireguard(DriverPort& port);

// --- Configuration layout --------------------------------------------------------
// One interface header, one peer, then its allowed IPs; little-endian, zero bytes
// wherever nothing is said.

using WgKey = std::array<std::uint8_t, 32>;

namespace wg_blob {
inline constexpr std::size_t kInterfaceSize = 80;
inline constexpr std::size_t kPeerSize = 136;
inline constexpr std::size_t kAllowedIpSize = 24;
inline constexpr std::size_t kHeaderSize = kInterfaceSize + kPeerSize;

inline constexpr std::size_t kIfFlags = 0;
inline constexpr std::size_t kIfListenPort = 4;
inline constexpr std::size_t kIfPrivateKey = 6;
inline constexpr std::size_t kIfPublicKey = 38;
inline constexpr std::size_t kIfPeersCount = 72;

// Peer offsets, relative to the peer's start.
inline constexpr std::size_t kPeerFlags = 0;
inline constexpr std::size_t kPeerPublicKey = 8;
inline constexpr std::size_t kPeerPresharedKey = 40;
inline constexpr std::size_t kPeerKeepalive = 72;
inline constexpr std::size_t kPeerEndpoint = 76;  // SOCKADDR_INET, 28 bytes
inline constexpr std::size_t kPeerTxBytes = 104;
inline constexpr std::size_t kPeerRxBytes = 112;
inline constexpr std::size_t kPeerLastHandshake = 120;
inline constexpr std::size_t kPeerAllowedIpsCount = 128;

// Allowed IP offsets, relative to the entry's start.
inline constexpr std::size_t kAipAddress = 0;
inline constexpr std::size_t kAipFamily = 16;
inline constexpr std::size_t kAipCidr = 18;

inline constexpr std::uint32_t kIfHasPublicKey = 1;
inline constexpr std::uint32_t kIfHasPrivateKey = 2;
inline constexpr std::uint32_t kIfHasListenPort = 4;
inline constexpr std::uint32_t kIfReplacePeers = 8;

inline constexpr std::uint32_t kPeerHasPublicKey = 1;
inline constexpr std::uint32_t kPeerHasPresharedKey = 2;
inline constexpr std::uint32_t kPeerHasKeepalive = 4;
inline constexpr std::uint32_t kPeerHasEndpoint = 8;
inline constexpr std::uint32_t kPeerReplaceAllowedIps = 32;
inline constexpr std::uint32_t kPeerRemove = 64;
inline constexpr std::uint32_t kPeerUpdateOnly = 128;

inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 23;  // Windows' AF_INET6

inline constexpr std::uint32_t kReadBackSize = 65536;

// Little-endian reads and writes at a byte offset: the layout is fixed whatever
// the host's own alignment and byte order.
inline void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::uint8_t* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get_u16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}
inline std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}
inline std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | at[i];
  return v;
}
}  // namespace wg_blob

struct AllowedIp {
  std::uint32_t address = 0;  // network order
  std::uint8_t prefix_length = 32;
};

// The full configuration of a bring-up: our key, the relay as the one peer with
// keepalive 25 s, and exactly `allowed` as its allowed IPs.
std::vector<std::uint8_t> build_full_config(const WgKey& private_key, const WgKey& peer_key,
                                            std::uint32_t endpoint_address,
                                            std::uint16_t endpoint_port,
                                            const std::vector<AllowedIp>& allowed);

// An addition to the existing peer: `addresses` appended with length 32, nothing
// else changed.
std::vector<std::uint8_t> build_addition(const WgKey& peer_key,
                                         const std::vector<std::uint32_t>& addresses);
// The same with any prefixes (0.0.0.0/0 lets the peer carry every address).
std::vector<std::uint8_t> build_addition(const WgKey& peer_key,
                                         const std::vector<AllowedIp>& allowed);

// The existing peer's endpoint moved (dual path turned on or off), and the
// interface listening on a new port; keys, session, keepalive and allowed
// addresses stay.
//
// Why a new port: WireGuard moves a peer's endpoint to the source of any
// authenticated packet, so the replies the relay sent to the old socket before it
// saw the new path would pull the endpoint straight back (and, turning dual path
// off, the duplicator's last replies would pull it onto a socket about to close).
// On a new socket those late replies find nobody: the move costs the replies of
// one round trip, and it holds.
std::vector<std::uint8_t> build_endpoint_change(const WgKey& peer_key, std::uint32_t address,
                                                std::uint16_t port);

struct PeerCounters {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t last_handshake = 0;  // Windows file time; 0 = never
};

// The first peer's counters from a read-back, or nothing when it holds no peer or
// is too short to hold one.
std::optional<PeerCounters> first_peer_counters(const std::uint8_t* data, std::size_t size);

// Asks the driver for its configuration (a 65536-byte buffer first, then the size
// the driver asks for) and gives the first peer's counters, or nothing.
std::optional<PeerCounters> read_peer_counters(const WireGuardApi& api, WgAdapter adapter);

}  // namespace trelk
