#pragma once
// The one WireGuard tunnel of this process: bring-up, learned additions, tear-down
// and statistics, plus the pipe operations that carry them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "platform/platform.hpp"
#include "service/ops.hpp"
#include "wg/addressing.hpp"
#include "wg/wireguard.hpp"

namespace trelk {

struct TunnelConfig {
  std::string privateKey;
  std::string address;
  std::string gateway;
  std::string serverPublicKey;
  std::string endpoint;
  std::vector<std::string> prefixes;
  // Dual path: the relay addresses a duplicator on `endpoint` (then a loopback
  // address) sends to. Optional; they are pinned to the physical network as the
  // endpoint otherwise is.
  std::vector<std::string> paths;
  // What the duplicator proves its paths with to the relays (with `paths` only).
  std::string pathToken;
};

// Strict: a missing member or a member of the wrong type gives nothing. (A member
// named twice never gets here: parse_json refuses such a text.)
std::optional<TunnelConfig> read_tunnel_config(const Json& object);
Json to_json(const TunnelConfig& config);

struct TunnelStats {
  bool up = false;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;
  std::optional<std::uint64_t> handshakeAge;  // whole seconds
  std::optional<std::string> gateway;
  // Which driver carries the tunnel, where the system has a choice (Linux:
  // "kernel" or "wireguard-go"); absent otherwise.
  std::optional<std::string> driver;
};
Json to_json(const TunnelStats& stats);

inline constexpr std::size_t kMaxPrefixes = 1999;
inline constexpr std::size_t kMaxLearned = 1024;
inline constexpr std::uint32_t kTunnelMtu = 1420;
inline constexpr std::uint32_t kTunnelMetric = 5;
inline constexpr const char16_t* kTunnelName = u"trelk";

struct ActiveTunnel {
  std::vector<RouteSpec> endpoint_routes;  // the relay (or every path) pinned
  std::vector<RouteEntry> routes;          // the gateway /32 first, then the prefixes
  std::set<std::uint32_t> learned;
  WgAdapter adapter = nullptr;
  std::uint64_t luid = 0;
  WgKey peer_key{};
  std::uint32_t gateway = 0;
  WireGuardApi api;  // the table the adapter came from
};

// Where the one tunnel of a manager stands. Transitions:
//
//   Idle --up--> BringingUp --built--> Up --down--> TearingDown --gone--> Idle
//                    |  \--failed or cancelled (undone)--> Idle
//                    \--a later up or down arrives--> cancelled
//
// A request that arrives during a bring-up cancels it: the bring-up undoes what it
// built instead of publishing it, and the later request then runs. The last
// request always decides the end state.
enum class TunnelState { Idle, BringingUp, Up, TearingDown };
std::string_view state_name(TunnelState state);

// The kind of a driver step's failure (its system error code): what the player
// can do about it.
ErrorKind driver_failure_kind(std::uint32_t code);

inline constexpr const char* kBringUpCancelled = "Подключение отменено";
inline constexpr const char* kWireGuardGoMissing =
    "Не найден wireguard-go — установите пакет wireguard-go";

// The tunnel slot and the steps around it. The product uses one per process
// (tunnel_slot below); tests build their own around fakes. Every method may be
// called from any thread at any time; up and down are safe to repeat.
class TunnelManager {
 public:
  using Loader = std::function<Result<WireGuardApi>()>;
  // Unix time in whole seconds.
  using Clock = std::function<std::int64_t()>;

  TunnelManager(RoutePort& routes, NetPort& net, Loader load, Clock now);

  // Replaces any tunnel with a new one. Fails with kBringUpCancelled (and leaves
  // nothing built) when a later up or down arrived while it worked.
  Result<std::monostate> up(const TunnelConfig& config);
  // Routes learned addresses through the tunnel: the addresses whose route exists
  // now. An address whose route failed is not counted as learned, so a later call
  // offers it again.
  Result<std::vector<std::string>> add(const std::vector<std::string>& texts);
  // Lets the peer carry any IPv4 address in both directions (no route is added:
  // what enters the tunnel is still chosen by routing). Per-game routing sends a
  // game's every destination here. Fails without a tunnel.
  Result<std::monostate> allow_any_address();
  // Moves the peer's endpoint (dual path on: the duplicator's loopback socket;
  // off: the relay) and pins `paths` and a relay endpoint to the physical
  // network. Keys, allowed addresses and routes stay. Fails without a tunnel.
  Result<std::monostate> move_endpoint(const std::string& endpoint,
                                       const std::vector<std::string>& paths);
  // Cancels a bring-up in progress and removes the tunnel; returns once it is
  // gone. Never fails; nothing to do without a tunnel.
  void down();
  TunnelStats stats();
  TunnelState state();

 private:
  using Ticket = std::uint64_t;
  Ticket next_ticket();
  bool superseded(Ticket ticket);
  void set_state(TunnelState state);
  void tear_down_slot();  // work_mutex_ held
  struct Plan;            // a checked configuration
  Result<std::monostate> build(const Plan& plan, const WireGuardApi& api,
                               Ticket ticket);  // work_mutex_ held
  void undo(const WireGuardApi& api, WgAdapter adapter, const std::vector<RouteSpec>& pinned);

  RoutePort& routes_;
  NetPort& net_;
  Loader load_;
  Clock now_;
  // Lock order: work_mutex_, then mutex_; never the other way round.
  // work_mutex_ is held across every change to the driver or the routes (a whole
  // bring-up, a tear-down, an addition), so that two of them never interleave.
  std::mutex work_mutex_;
  // mutex_ guards what follows; held briefly, so that stats and state never wait
  // for a bring-up.
  std::mutex mutex_;
  TunnelState state_ = TunnelState::Idle;
  Ticket latest_ = 0;  // the latest up or down request; an older bring-up is cancelled
  std::optional<ActiveTunnel> slot_;
};

// The process-wide tunnel, built on the first call from `platform`'s ports.
TunnelManager& tunnel_slot(Platform& platform);

Result<std::monostate> tunnel_up_local(Platform& platform, const TunnelConfig& config);
Result<std::vector<std::string>> tunnel_add_local(Platform& platform,
                                                  const std::vector<std::string>& texts);
void tunnel_down_local(Platform& platform);
TunnelStats tunnel_stats_local(Platform& platform);

// The four pipe operations of the tunnel, each calling `tunnel` straight away.
void install_tunnel_ops(ServiceOps& ops, TunnelManager& tunnel);

}  // namespace trelk
