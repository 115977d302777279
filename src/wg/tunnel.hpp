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
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "platform/platform.hpp"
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
};
Json to_json(const TunnelStats& stats);

inline constexpr std::size_t kMaxPrefixes = 1999;
inline constexpr std::size_t kMaxLearned = 1024;
inline constexpr std::uint32_t kTunnelMtu = 1420;
inline constexpr std::uint32_t kTunnelMetric = 5;
inline constexpr const char16_t* kTunnelName = u"trelk";

struct ActiveTunnel {
  std::optional<RouteSpec> endpoint_route;
  std::vector<RouteEntry> routes;  // the gateway /32 first, then the prefixes
  std::set<std::uint32_t> learned;
  WgAdapter adapter = nullptr;
  std::uint64_t luid = 0;
  WgKey peer_key{};
  std::uint32_t gateway = 0;
  WireGuardApi api;  // the table the adapter came from
};

// The tunnel slot and the steps around it. The product uses one per process
// (tunnel_slot below); tests build their own around fakes.
class TunnelManager {
 public:
  using Loader = std::function<Result<WireGuardApi>()>;
  // Unix time in whole seconds.
  using Clock = std::function<std::int64_t()>;

  TunnelManager(RoutePort& routes, NetPort& net, Loader load, Clock now);

  Result<std::monostate> up(const TunnelConfig& config);
  Result<std::vector<std::string>> add(const std::vector<std::string>& texts);
  void down();  // never fails; nothing to do without a tunnel
  TunnelStats stats();

 private:
  void undo(const WireGuardApi& api, WgAdapter adapter, const std::optional<RouteSpec>& pinned);

  RoutePort& routes_;
  NetPort& net_;
  Loader load_;
  Clock now_;
  // Held across a whole bring-up, so that two overlapping ones cannot both create
  // an adapter and leave one behind. Taken before slot_mutex_, never after it.
  std::mutex bring_up_mutex_;
  std::mutex slot_mutex_;  // guards slot_; no other lock is taken while held
  std::optional<ActiveTunnel> slot_;
};

// The process-wide tunnel, built on the first call from `platform`'s ports.
TunnelManager& tunnel_slot(Platform& platform);

Result<std::monostate> tunnel_up_local(Platform& platform, const TunnelConfig& config);
Result<std::vector<std::string>> tunnel_add_local(Platform& platform,
                                                  const std::vector<std::string>& texts);
void tunnel_down_local(Platform& platform);
TunnelStats tunnel_stats_local(Platform& platform);

// The service's pipe operations: each takes the request object and gives the whole
// reply object ("ok", then "error" or the operation's members).
Json tunnel_up_op(TunnelManager& tunnel, const Json& request);
Json tunnel_add_op(TunnelManager& tunnel, const Json& request);
Json tunnel_down_op(TunnelManager& tunnel, const Json& request);
Json tunnel_stats_op(TunnelManager& tunnel, const Json& request);
// The same on the process-wide tunnel.
Json tunnel_up_op(Platform& platform, const Json& request);
Json tunnel_add_op(Platform& platform, const Json& request);
Json tunnel_down_op(Platform& platform, const Json& request);
Json tunnel_stats_op(Platform& platform, const Json& request);

}  // namespace trelk
