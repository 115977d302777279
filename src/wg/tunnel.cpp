#include "wg/tunnel.hpp"

#include <algorithm>

#include "net/ping.hpp"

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
  return config;
}

Json to_json(const TunnelConfig& c) {
  return Json{{"privateKey", c.privateKey}, {"address", c.address},
              {"gateway", c.gateway},       {"serverPublicKey", c.serverPublicKey},
              {"endpoint", c.endpoint},     {"prefixes", c.prefixes}};
}

Json to_json(const TunnelStats& s) {
  Json out = Json::object();
  out["up"] = s.up;
  out["rxBytes"] = s.rxBytes;
  out["txBytes"] = s.txBytes;
  out["handshakeAge"] = s.handshakeAge ? Json(*s.handshakeAge) : Json(nullptr);
  out["gateway"] = s.gateway ? Json(*s.gateway) : Json(nullptr);
  return out;
}

TunnelManager::TunnelManager(RoutePort& routes, NetPort& net, Loader load, Clock now)
    : routes_(routes), net_(net), load_(std::move(load)), now_(std::move(now)) {}

void TunnelManager::undo(const WireGuardApi& api, WgAdapter adapter,
                         const std::optional<RouteSpec>& pinned) {
  if (pinned) routes_.delete_route(*pinned);
  api.close_adapter(adapter);
}

Result<std::monostate> TunnelManager::up(const TunnelConfig& config) {
  using Fail = Result<std::monostate>;
  // Checks first: a failure here leaves any tunnel that is up as it is.
  auto address = parse_prefix(config.address);
  if (!address) return Fail::failure(address.error());
  auto gateway = parse_prefix(config.gateway);
  if (!gateway) return Fail::failure(gateway.error());
  auto endpoint = parse_endpoint(config.endpoint);
  if (!endpoint) return Fail::failure("Неверный адрес узла");

  std::vector<RouteEntry> route_list{{gateway.value().address, 32}};
  route_list.reserve(config.prefixes.size() + 1);
  for (const auto& text : config.prefixes) {
    auto entry = parse_prefix(text);
    if (!entry) return Fail::failure(entry.error());
    if (entry.value().prefix_length < 8) return Fail::failure("Слишком широкий префикс " + text);
    route_list.push_back(entry.value());
  }
  if (config.prefixes.size() > kMaxPrefixes) return Fail::failure("Слишком много префиксов");

  auto private_key = decode_key(config.privateKey);
  if (!private_key) return Fail::failure("Неверный ключ");
  auto peer_key = decode_key(config.serverPublicKey);
  if (!peer_key) return Fail::failure("Неверный ключ");

  auto loaded = load_();
  if (!loaded) return Fail::failure(loaded.error());
  const WireGuardApi& api = loaded.value();

  // The work: from here on every failure undoes what was built.
  std::lock_guard bring_up(bring_up_mutex_);
  down();

  WgAdapter adapter = api.create_adapter(kTunnelName, kTunnelName, nullptr);
  if (!adapter)
    return Fail::failure(with_code("Не удалось создать сетевой адаптер", api.last_error()));

  std::vector<AllowedIp> allowed;
  allowed.reserve(route_list.size());
  for (const auto& r : route_list) allowed.push_back({r.address, r.prefix_length});
  const auto blob =
      build_full_config(*private_key, *peer_key, endpoint->address, endpoint->port, allowed);
  if (!api.set_configuration(adapter, blob.data(), static_cast<std::uint32_t>(blob.size()))) {
    const auto code = api.last_error();
    undo(api, adapter, std::nullopt);
    return Fail::failure(with_code("Драйвер не принял настройки", code));
  }

  std::uint64_t luid = 0;
  api.get_adapter_luid(adapter, &luid);

  if (auto status = routes_.add_address(luid, address.value().address); !created(status)) {
    undo(api, adapter, std::nullopt);
    return Fail::failure(with_code("Не удалось назначить адрес туннелю", status));
  }
  routes_.set_interface(luid, kTunnelMtu, kTunnelMetric);

  // Pin the relay to the physical network so the encrypted packets never enter the
  // tunnel, even when a routed prefix covers the relay.
  std::optional<RouteSpec> pinned;
  if (auto physical = physical_route(net_)) {
    RouteSpec host{physical->luid, endpoint->address, 32, physical->gateway, 0};
    if (created(routes_.add_route(host))) pinned = host;
  }

  for (const auto& entry : route_list) {
    if (auto status = routes_.add_route(on_link(luid, entry)); !created(status)) {
      undo(api, adapter, pinned);
      return Fail::failure(with_code("Не удалось добавить маршрут " + format_ipv4(entry.address) +
                                         "/" + std::to_string(entry.prefix_length),
                                     status));
    }
  }

  if (!api.set_adapter_state(adapter, kWgAdapterStateUp)) {
    const auto code = api.last_error();
    undo(api, adapter, pinned);
    return Fail::failure(with_code("Не удалось включить туннель", code));
  }

  ActiveTunnel tunnel{pinned,    std::move(route_list),   {}, adapter, luid,
                      *peer_key, gateway.value().address, api};
  std::lock_guard lock(slot_mutex_);
  slot_ = std::move(tunnel);
  return std::monostate{};
}

Result<std::vector<std::string>> TunnelManager::add(const std::vector<std::string>& texts) {
  using Out = Result<std::vector<std::string>>;
  auto loaded = load_();
  if (!loaded) return Out::failure(loaded.error());

  std::lock_guard lock(slot_mutex_);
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
    return Out::failure(with_code("Драйвер не принял адреса", api.last_error()));
  }
  std::vector<std::string> added;
  for (auto address : taken) {
    routes_.add_route(on_link(slot_->luid, RouteEntry{address, 32}));
    slot_->learned.insert(address);
    added.push_back(format_ipv4(address));
  }
  return added;
}

void TunnelManager::down() {
  std::lock_guard lock(slot_mutex_);
  if (!slot_) return;
  ActiveTunnel tunnel = std::move(*slot_);
  slot_.reset();
  if (tunnel.endpoint_route) routes_.delete_route(*tunnel.endpoint_route);
  tunnel.api.close_adapter(tunnel.adapter);
}

TunnelStats TunnelManager::stats() {
  std::lock_guard lock(slot_mutex_);
  TunnelStats stats;
  if (!slot_) return stats;
  stats.up = true;
  stats.gateway = format_ipv4(slot_->gateway);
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

namespace {
Json failed(const std::string& error) {
  return Json{{"ok", false}, {"error", error}};
}
}  // namespace

Json tunnel_up_op(TunnelManager& tunnel, const Json& request) {
  std::optional<TunnelConfig> config;
  if (request.is_object() && request.contains("config")) {
    config = read_tunnel_config(request["config"]);
  }
  if (!config) return failed("bad config");
  auto result = tunnel.up(*config);
  if (!result) return failed(result.error());
  return Json{{"ok", true}};
}

Json tunnel_add_op(TunnelManager& tunnel, const Json& request) {
  // A missing or mistyped "ips" is an empty list; elements that are not strings
  // are skipped.
  std::vector<std::string> ips;
  if (request.is_object() && request.contains("ips") && request["ips"].is_array()) {
    for (const auto& item : request["ips"]) {
      if (item.is_string()) ips.push_back(item.get<std::string>());
    }
  }
  auto result = tunnel.add(ips);
  if (!result) return failed(result.error());
  return Json{{"ok", true}, {"added", result.value()}};
}

Json tunnel_down_op(TunnelManager& tunnel, const Json&) {
  tunnel.down();
  return Json{{"ok", true}};
}

Json tunnel_stats_op(TunnelManager& tunnel, const Json&) {
  return Json{{"ok", true}, {"stats", to_json(tunnel.stats())}};
}

Json tunnel_up_op(Platform& platform, const Json& request) {
  return tunnel_up_op(tunnel_slot(platform), request);
}

Json tunnel_add_op(Platform& platform, const Json& request) {
  return tunnel_add_op(tunnel_slot(platform), request);
}

Json tunnel_down_op(Platform& platform, const Json& request) {
  return tunnel_down_op(tunnel_slot(platform), request);
}

Json tunnel_stats_op(Platform& platform, const Json& request) {
  return tunnel_stats_op(tunnel_slot(platform), request);
}

}  // namespace trelk
