#include "wg/tunnel.hpp"

#include <algorithm>
#include <cerrno>

#include "core/paths.hpp"
#include "net/ping.hpp"
#include "service/protocol.hpp"

namespace trelk {

namespace {

constexpr std::int64_t kFileTimeTicksPerSecond = 10000000;
constexpr std::int64_t kFileTimeToUnixSeconds = 11644473600;

bool created(std::uint32_t status) {
  return status == 0 || status == kErrorObjectAlreadyExists;
}

RouteSpec on_link(std::uint64_t luid, const RouteEntry& entry) {
  return RouteSpec{luid, entry.address, entry.prefix_length, 0, 0};
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<TunnelConfig> read_tunnel_config(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  FieldReader r(object);
  TunnelConfig config{r.str("privateKey"),      r.str("address"),  r.str("gateway"),
                      r.str("serverPublicKey"), r.str("endpoint"), r.strings("prefixes")};
  if (!r.ok()) return std::nullopt;
  if (object.contains("paths") && !object["paths"].is_null()) {
    config.paths = r.strings("paths");
    if (!r.ok()) return std::nullopt;
  }
  if (object.contains("pathToken") && !object["pathToken"].is_null()) {
    config.pathToken = r.str("pathToken");
    if (!r.ok()) return std::nullopt;
  }
  return config;
}

Json to_json(const TunnelConfig& c) {
  Json out{{"privateKey", c.privateKey}, {"address", c.address},
           {"gateway", c.gateway},       {"serverPublicKey", c.serverPublicKey},
           {"endpoint", c.endpoint},     {"prefixes", c.prefixes}};
  if (!c.paths.empty()) {
    out["paths"] = c.paths;
    out["pathToken"] = c.pathToken;
  }
  return out;
}

Json to_json(const TunnelStats& s) {
  Json out = Json::object();
  out["up"] = s.up;
  out["rxBytes"] = s.rxBytes;
  out["txBytes"] = s.txBytes;
  out["handshakeAge"] = s.handshakeAge ? Json(*s.handshakeAge) : Json(nullptr);
  out["gateway"] = s.gateway ? Json(*s.gateway) : Json(nullptr);
  if (s.driver) out["driver"] = *s.driver;
  return out;
}

std::string_view state_name(TunnelState state) {
  switch (state) {
    case TunnelState::Idle:
      return "idle";
    case TunnelState::BringingUp:
      return "bringing up";
    case TunnelState::Up:
      return "up";
    case TunnelState::TearingDown:
      return "tearing down";
  }
  return "idle";
}

TunnelManager::TunnelManager(RoutePort& routes, NetPort& net, Loader load, Clock now)
    : routes_(routes), net_(net), load_(std::move(load)), now_(std::move(now)) {}

TunnelManager::Ticket TunnelManager::next_ticket() {
  std::lock_guard lock(mutex_);
  return ++latest_;
}

bool TunnelManager::superseded(Ticket ticket) {
  std::lock_guard lock(mutex_);
  return latest_ != ticket;
}

void TunnelManager::set_state(TunnelState state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

TunnelState TunnelManager::state() {
  std::lock_guard lock(mutex_);
  return state_;
}

void TunnelManager::undo(const WireGuardApi& api, WgAdapter adapter,
                         const std::vector<RouteSpec>& pinned) {
  for (const auto& route : pinned) routes_.delete_route(route);
  api.close_adapter(adapter);
}

ErrorKind driver_failure_kind(std::uint32_t code) {
  if constexpr (kThisOs == OsFamily::Windows) {
    if (code == 5) return ErrorKind::NotPermitted;   // ERROR_ACCESS_DENIED
    if (code == 2) return ErrorKind::DriverMissing;  // ERROR_FILE_NOT_FOUND
  } else {
    if (code == EPERM || code == EACCES) return ErrorKind::NotPermitted;
    if (code == ENOENT) return ErrorKind::DriverMissing;  // no wireguard-go to start
    if (code == EADDRINUSE || code == EBUSY) return ErrorKind::Busy;
  }
  return ErrorKind::Other;
}

namespace {

using UpResult = Result<std::monostate>;

UpResult driver_failure(std::string_view what, std::uint32_t code) {
  return UpResult::failure(with_code(what, code), driver_failure_kind(code));
}

}  // namespace

struct TunnelManager::Plan {
  std::uint32_t address = 0;
  std::uint32_t gateway = 0;
  Endpoint endpoint;
  WgKey private_key{};
  WgKey peer_key{};
  std::vector<RouteEntry> routes;     // the gateway /32 first, then the prefixes
  std::vector<std::uint32_t> relays;  // the addresses to pin to the physical network
};

Result<std::monostate> TunnelManager::up(const TunnelConfig& config) {
  // Checks first: a failure here leaves any tunnel that is up as it is.
  auto bad = [](std::string text) {
    return UpResult::failure(std::move(text), ErrorKind::BadInput);
  };
  auto address = parse_prefix(config.address);
  if (!address) return bad(address.error());
  auto gateway = parse_prefix(config.gateway);
  if (!gateway) return bad(gateway.error());
  auto endpoint = parse_endpoint(config.endpoint);
  if (!endpoint) return bad("Неверный адрес узла");
  Plan plan{address.value().address, gateway.value().address, *endpoint, {}, {}, {}, {}};
  // A loopback endpoint is the dual-path duplicator: the relays are its paths.
  if (reinterpret_cast<const std::uint8_t*>(&endpoint->address)[0] != 127) {
    plan.relays.push_back(endpoint->address);
  }
  for (const auto& text : config.paths) {
    auto path = parse_endpoint(text);
    if (!path) return bad("Неверный адрес узла");
    plan.relays.push_back(path->address);
  }
  plan.routes.reserve(config.prefixes.size() + 1);
  plan.routes.push_back({plan.gateway, 32});
  for (const auto& text : config.prefixes) {
    auto entry = parse_prefix(text);
    if (!entry) return bad(entry.error());
    if (entry.value().prefix_length < 8) return bad("Слишком широкий префикс " + text);
    // Only public destinations go through a relay: a prefix reaching into the
    // player's own network would take the LAN away from everyone on this machine.
    if (!is_public_prefix(entry.value())) return bad("Недопустимый префикс " + text);
    plan.routes.push_back(entry.value());
  }
  if (config.prefixes.size() > kMaxPrefixes) return bad("Слишком много префиксов");
  auto private_key = decode_key(config.privateKey);
  auto peer_key = decode_key(config.serverPublicKey);
  if (!private_key || !peer_key) return bad("Неверный ключ");
  plan.private_key = *private_key;
  plan.peer_key = *peer_key;
  auto loaded = load_();
  if (!loaded) return UpResult::failure_of(loaded);

  const Ticket ticket = next_ticket();
  std::lock_guard work(work_mutex_);
  // A down or another up that came in while this one waited for the work lock
  // wins: nothing is torn down or built for a request already overtaken.
  if (superseded(ticket)) return UpResult::failure(kBringUpCancelled);
  tear_down_slot();
  set_state(TunnelState::BringingUp);
  auto built = build(plan, loaded.value(), ticket);
  if (!built) set_state(TunnelState::Idle);
  return built;
}

// The work of a bring-up, step by step; every failure, and every cancellation
// seen between steps, undoes what was built.
Result<std::monostate> TunnelManager::build(const Plan& plan, const WireGuardApi& api,
                                            Ticket ticket) {
  WgAdapter adapter = api.create_adapter(kTunnelName, kTunnelName, nullptr);
  if (!adapter) {
    const auto code = api.last_error();
    // On Linux the adapter is a wireguard-go process: a missing program is the
    // player's to install, which the generic text would not tell.
    if (kThisOs == OsFamily::Linux && driver_failure_kind(code) == ErrorKind::DriverMissing) {
      return driver_failure(kWireGuardGoMissing, code);
    }
    return driver_failure("Не удалось создать сетевой адаптер", code);
  }
  std::vector<RouteSpec> pinned;
  auto cancelled = [&] {
    if (!superseded(ticket)) return false;
    undo(api, adapter, pinned);
    return true;
  };

  std::vector<AllowedIp> allowed;
  allowed.reserve(plan.routes.size());
  for (const auto& r : plan.routes) allowed.push_back({r.address, r.prefix_length});
  const auto blob = build_full_config(plan.private_key, plan.peer_key, plan.endpoint.address,
                                      plan.endpoint.port, allowed);
  if (!api.set_configuration(adapter, blob.data(), static_cast<std::uint32_t>(blob.size()))) {
    const auto code = api.last_error();
    undo(api, adapter, {});
    return driver_failure("Драйвер не принял настройки", code);
  }
  if (cancelled()) return UpResult::failure(kBringUpCancelled);

  std::uint64_t luid = 0;
  api.get_adapter_luid(adapter, &luid);

  if (auto status = routes_.add_address(luid, plan.address); !created(status)) {
    undo(api, adapter, {});
    return driver_failure("Не удалось назначить адрес туннелю", status);
  }
  routes_.set_interface(luid, kTunnelMtu, kTunnelMetric);

  // Pin the relay to the physical network so the encrypted packets never enter the
  // tunnel, even when a routed prefix covers the relay. A host route that was there
  // before is someone else's: used, never removed.
  if (auto physical = physical_route(net_)) {
    for (auto relay : plan.relays) {
      RouteSpec host{physical->luid, relay, 32, physical->gateway, 0};
      if (routes_.add_route(host) == 0) pinned.push_back(host);
    }
  }
  if (cancelled()) return UpResult::failure(kBringUpCancelled);

  for (const auto& entry : plan.routes) {
    if (auto status = routes_.add_route(on_link(luid, entry)); !created(status)) {
      undo(api, adapter, pinned);
      return driver_failure("Не удалось добавить маршрут " + format_ipv4(entry.address) + "/" +
                                std::to_string(entry.prefix_length),
                            status);
    }
  }

  if (!api.set_adapter_state(adapter, kWgAdapterStateUp)) {
    const auto code = api.last_error();
    undo(api, adapter, pinned);
    return driver_failure("Не удалось включить туннель", code);
  }

  // Published only while this is still the latest request, under the same lock a
  // later request takes its ticket under: a down either sees the tunnel in the
  // slot, or has already made this bring-up undo itself.
  ActiveTunnel tunnel{pinned, plan.routes, {}, adapter, luid, plan.peer_key, plan.gateway, api};
  {
    std::lock_guard lock(mutex_);
    if (latest_ == ticket) {
      slot_ = std::move(tunnel);
      state_ = TunnelState::Up;
      return std::monostate{};
    }
  }
  undo(api, adapter, pinned);
  return UpResult::failure(kBringUpCancelled);
}

Result<std::vector<std::string>> TunnelManager::add(const std::vector<std::string>& texts) {
  using Out = Result<std::vector<std::string>>;
  auto loaded = load_();
  if (!loaded) return Out::failure_of(loaded);

  std::lock_guard work(work_mutex_);
  std::lock_guard lock(mutex_);
  if (!slot_ || slot_->learned.size() >= kMaxLearned) return std::vector<std::string>{};
  const std::size_t budget = kMaxLearned - slot_->learned.size();

  std::vector<std::uint32_t> taken;
  for (const auto& text : texts) {
    if (taken.size() == budget) break;
    auto address = parse_dotted(text);
    if (!address || !is_public_ipv4(*address) || slot_->learned.count(*address)) continue;
    // The same address twice in one request is taken once.
    if (std::find(taken.begin(), taken.end(), *address) != taken.end()) continue;
    const bool covered =
        std::any_of(slot_->routes.begin(), slot_->routes.end(),
                    [&](const RouteEntry& e) { return prefix_covers(e, *address); });
    if (!covered) taken.push_back(*address);
  }
  if (taken.empty()) return std::vector<std::string>{};

  const auto blob = build_addition(slot_->peer_key, taken);
  const WireGuardApi& api = slot_->api;
  if (!api.set_configuration(slot_->adapter, blob.data(),
                             static_cast<std::uint32_t>(blob.size()))) {
    const auto code = api.last_error();
    return Out::failure(with_code("Драйвер не принял адреса", code), driver_failure_kind(code));
  }
  // Allowed by the driver but without a route, an address would still go direct:
  // it is learned only once its route exists, and offered again otherwise.
  std::vector<std::string> added;
  for (auto address : taken) {
    if (!created(routes_.add_route(on_link(slot_->luid, RouteEntry{address, 32})))) continue;
    slot_->learned.insert(address);
    added.push_back(format_ipv4(address));
  }
  return added;
}

void TunnelManager::down() {
  next_ticket();  // cancels a bring-up in progress: it undoes itself and returns
  std::lock_guard work(work_mutex_);
  tear_down_slot();
}

void TunnelManager::tear_down_slot() {
  std::optional<ActiveTunnel> tunnel;
  {
    std::lock_guard lock(mutex_);
    // Called with work_mutex_ held, so no bring-up is running: without a tunnel
    // the manager is idle.
    if (!slot_) {
      state_ = TunnelState::Idle;
      return;
    }
    tunnel = std::move(slot_);
    slot_.reset();
    state_ = TunnelState::TearingDown;
  }
  for (const auto& route : tunnel->endpoint_routes) routes_.delete_route(route);
  tunnel->api.close_adapter(tunnel->adapter);
  set_state(TunnelState::Idle);
}

TunnelStats TunnelManager::stats() {
  std::lock_guard lock(mutex_);
  TunnelStats stats;
  if (!slot_) return stats;
  stats.up = true;
  stats.gateway = format_ipv4(slot_->gateway);
  if (slot_->api.driver && *slot_->api.driver) stats.driver = slot_->api.driver;
  auto counters = read_peer_counters(slot_->api, slot_->adapter);
  if (!counters) return stats;
  stats.rxBytes = counters->rx_bytes;
  stats.txBytes = counters->tx_bytes;
  if (counters->last_handshake != 0) {
    const std::int64_t handshake =
        static_cast<std::int64_t>(counters->last_handshake / kFileTimeTicksPerSecond) -
        kFileTimeToUnixSeconds;
    stats.handshakeAge = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now_() - handshake));
  }
  return stats;
}

TunnelManager& tunnel_slot(Platform& platform) {
  static TunnelManager manager(
      *platform.routes, *platform.net,
      [driver = platform.driver.get()] { return load_wireguard(*driver); }, unix_now);
  return manager;
}

Result<std::monostate> tunnel_up_local(Platform& platform, const TunnelConfig& config) {
  return tunnel_slot(platform).up(config);
}

Result<std::vector<std::string>> tunnel_add_local(Platform& platform,
                                                  const std::vector<std::string>& texts) {
  return tunnel_slot(platform).add(texts);
}

void tunnel_down_local(Platform& platform) {
  tunnel_slot(platform).down();
}

TunnelStats tunnel_stats_local(Platform& platform) {
  return tunnel_slot(platform).stats();
}

void install_tunnel_ops(ServiceOps& ops, TunnelManager& tunnel) {
  ops.tunnel_up = [&tunnel](const Json& record) -> OpResult {
    auto config = read_tunnel_config(record);
    if (!config) return OpResult::failure(kBadConfig, ErrorKind::BadInput);
    auto up = tunnel.up(*config);
    if (!up) return OpResult::failure_of(up);
    return Json::object();
  };
  ops.tunnel_add = [&tunnel](const std::vector<std::string>& ips) -> OpResult {
    auto added = tunnel.add(ips);
    if (!added) return OpResult::failure_of(added);
    return Json{{"added", added.value()}};
  };
  ops.tunnel_down = [&tunnel]() -> OpResult {
    tunnel.down();
    return Json::object();
  };
  ops.tunnel_stats = [&tunnel]() -> OpResult { return Json{{"stats", to_json(tunnel.stats())}}; };
  // The endpoint as given; "paths" are only pinned here. The duplicator that
  // makes them paths wraps this (wg/dual_path.hpp).
  ops.tunnel_paths = [&tunnel](const Json& request) -> OpResult {
    auto endpoint = request.find("endpoint");
    if (endpoint == request.end() || !endpoint->is_string()) {
      return OpResult::failure(kBadConfig, ErrorKind::BadInput);
    }
    std::vector<std::string> paths;
    if (auto listed = request.find("paths"); listed != request.end() && listed->is_array()) {
      for (const auto& path : *listed) {
        if (!path.is_string()) return OpResult::failure(kBadConfig, ErrorKind::BadInput);
        paths.push_back(path.get<std::string>());
      }
    }
    auto moved = tunnel.move_endpoint(endpoint->get<std::string>(), paths);
    if (!moved) return OpResult::failure_of(moved);
    return Json{{"paths", 1}};
  };
}

}  // namespace trelk
