/*
 * Measures one ICMP echo round trip to a dotted IPv4 address or a host name, optionally forcing it
 * out through the best physical default route. parse_ipv4 and format_ipv4 convert between dotted
 * text and a 32-bit value whose bytes are in wire order. icmp_ping tries the literal parse first
 * and falls back to NetPort name resolution only when it fails. With `physical`, the source
 * address and interface index come from physical_route. Every failure collapses to an empty
 * optional.
 */
#include "net/ping.hpp"

#include <charconv>
#include <cstring>

namespace trelk {

namespace {
constexpr std::size_t kPayloadSize = 32;
constexpr std::uint8_t kPayloadByte = 0x67;  // 'g'
constexpr std::size_t kMaxLiteralLength = 15;
}  // namespace

std::optional<std::uint32_t> parse_ipv4(const std::string& text) {
  std::uint8_t bytes[4];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    const char* start = p;
    unsigned value = 0;
    // A part of "0255" parses to 255 but takes four digits, so the length test rejects it; "01"
    // passes as 1.
    auto [next, ec] = std::from_chars(p, end, value);
    // Decimal octets only: no sign, no empty part, at most three digits.
    if (ec != std::errc() || next == start || next - start > 3 || value > 255) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(value);
    p = next;
  }
  if (p != end) return std::nullopt;
  std::uint32_t address;
  static_assert(sizeof(address) == sizeof(bytes));
  // Network order means the bytes as they stand on the wire: copy, don't shift.
  std::memcpy(&address, bytes, sizeof(address));
  return address;
}

std::string format_ipv4(std::uint32_t address) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &address, sizeof(bytes));
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

std::optional<PhysicalRoute> physical_route(NetPort& net) {
  auto routes = net.ipv4_routes();
  if (!routes) return std::nullopt;

  const RouteRow* best = nullptr;
  for (const auto& row : *routes) {
    // Only default routes (prefix length 0) with a non-zero next hop are candidates.
    if (row.prefix_length != 0 || row.next_hop == 0) continue;
    auto state = net.interface_state(row.if_index);
    if (!state || !state->hardware || !state->up) continue;
    // Strictly lower: on equal metrics the first in table order stays.
    if (!best || row.metric < best->metric) best = &row;
  }
  if (!best) return std::nullopt;

  auto addresses = net.ipv4_addresses();
  if (!addresses) return std::nullopt;
  // The source is the first address listed for the winning interface; if it has none, the lookup
  // fails instead of trying another route.
  for (const auto& address : *addresses) {
    if (address.if_index == best->if_index) {
      return PhysicalRoute{best->luid, best->next_hop, best->if_index, address.address};
    }
  }
  return std::nullopt;
}

std::optional<double> icmp_ping(NetPort& net, const std::string& target, bool physical,
                                std::uint32_t timeout_ms) {
  std::optional<std::uint32_t> destination;
  if (target.size() <= kMaxLiteralLength) destination = parse_ipv4(target);
  if (!destination) {
    auto resolved = net.resolve_ipv4(target);
    if (resolved.empty()) return std::nullopt;
    destination = resolved.front();
  }

  EchoRequest request;
  request.destination = *destination;
  if (physical) {
    auto route = physical_route(net);
    if (!route) return std::nullopt;
    request.source = route->source;
    request.via_if_index = route->if_index;
  }
  request.payload.assign(kPayloadSize, kPayloadByte);
  request.timeout_ms = timeout_ms;

  auto reply = net.echo(request);
  if (!reply || !reply->success) return std::nullopt;
  // A 0 ms reply is reported as 1, so a successful echo never reads as zero.
  return static_cast<double>(reply->round_trip_ms == 0 ? 1 : reply->round_trip_ms);
}

}  // namespace trelk
