#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/net_port.hpp"

namespace trelk {

struct PhysicalRoute {
  std::uint64_t luid = 0;
  std::uint32_t gateway = 0;  // network order
  std::uint32_t if_index = 0;
  std::uint32_t source = 0;  // network order
};

// The best IPv4 default route through a hardware interface that is up, with the
// first address of that interface. Reads the tables afresh; caches nothing.
std::optional<PhysicalRoute> physical_route(NetPort& net);

// One echo to `target` (dotted IPv4 or a host name). With `physical`, the echo
// leaves through the physical route's interface, around any tunnel. Milliseconds,
// at least 1, or nothing for every kind of failure. Blocks: call it from the pool.
std::optional<double> icmp_ping(NetPort& net, const std::string& target, bool physical,
                                std::uint32_t timeout_ms);

// Dotted-quad text to a network-order address; nothing for anything else.
std::optional<std::uint32_t> parse_ipv4(const std::string& text);
std::string format_ipv4(std::uint32_t address);

inline constexpr std::uint32_t kNetPingTimeoutMs = 1500;

}  // namespace trelk
