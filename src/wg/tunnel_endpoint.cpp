// Dual path turned on or off under a running tunnel: the peer's endpoint moves
// between the relay and the duplicator's loopback socket, with no new handshake
// and no gap in the game's routes.
#include <algorithm>

#include "net/ping.hpp"
#include "wg/tunnel.hpp"

namespace trelk {

Result<std::monostate> TunnelManager::move_endpoint(const std::string& endpoint_text,
                                                    const std::vector<std::string>& paths) {
  using Out = Result<std::monostate>;
  auto endpoint = parse_endpoint(endpoint_text);
  if (!endpoint) return Out::failure("Неверный адрес узла", ErrorKind::BadInput);
  std::vector<std::uint32_t> relays;
  if (reinterpret_cast<const std::uint8_t*>(&endpoint->address)[0] != 127) {
    relays.push_back(endpoint->address);
  }
  for (const auto& text : paths) {
    auto path = parse_endpoint(text);
    if (!path) return Out::failure("Неверный адрес узла", ErrorKind::BadInput);
    relays.push_back(path->address);
  }
  auto loaded = load_();
  if (!loaded) return Out::failure_of(loaded);

  std::lock_guard work(work_mutex_);
  std::lock_guard lock(mutex_);
  if (!slot_) return Out::failure("Туннель не поднят");
  // A relay new to this tunnel (the backup) is pinned to the physical network
  // before any packet goes to it, or a routed prefix covering it would loop the
  // tunnel's own packets into the tunnel. Pins stay until the tunnel goes: a
  // path turned off may come back, and a host route to a relay harms nothing.
  if (auto physical = physical_route(net_)) {
    for (auto relay : relays) {
      const bool pinned = std::any_of(slot_->endpoint_routes.begin(), slot_->endpoint_routes.end(),
                                      [&](const RouteSpec& r) { return r.destination == relay; });
      if (pinned) continue;
      RouteSpec host{physical->luid, relay, 32, physical->gateway, 0};
      if (routes_.add_route(host) == 0) slot_->endpoint_routes.push_back(host);
    }
  }
  const auto blob = build_endpoint_change(slot_->peer_key, endpoint->address, endpoint->port);
  if (!slot_->api.set_configuration(slot_->adapter, blob.data(),
                                    static_cast<std::uint32_t>(blob.size()))) {
    const auto code = slot_->api.last_error();
    return Out::failure(with_code("Драйвер не принял адрес узла", code), driver_failure_kind(code));
  }
  return std::monostate{};
}

}  // namespace trelk
