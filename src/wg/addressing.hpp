#pragma once
// The text forms the tunnel accepts: prefixes, the relay endpoint, keys, and which
// addresses count as public.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "wg/wireguard.hpp"

namespace trelk {

struct RouteEntry {
  std::uint32_t address = 0;  // network order
  std::uint8_t prefix_length = 32;
  bool operator==(const RouteEntry&) const = default;
};

struct Endpoint {
  std::uint32_t address = 0;  // network order
  std::uint16_t port = 0;
};

// Four decimal numbers 0-255 joined by dots, none with a leading zero.
std::optional<std::uint32_t> parse_dotted(std::string_view text);

// "A.B.C.D" (length 32) or "A.B.C.D/N" with N from 0 to 32, a leading "+" allowed.
// Fails with "Неверный адрес {text}".
Result<RouteEntry> parse_prefix(const std::string& text);

// "A.B.C.D:PORT" with a port that fits 16 bits; no host names.
std::optional<Endpoint> parse_endpoint(std::string_view text);

// Standard base64 (with its "=" padding) of exactly 32 bytes; nothing is trimmed.
std::optional<WgKey> decode_key(std::string_view text);

// False for "this network" (0.0.0.0/8), broadcast, private, loopback, link-local,
// multicast, reserved, shared (CGN), IETF protocol (192.0.0.0/24) and
// documentation addresses.
bool is_public_ipv4(std::uint32_t address);

// No address of the prefix lies in a block that is_public_ipv4 refuses: a node
// may route public destinations through the tunnel, never the player's LAN.
bool is_public_prefix(const RouteEntry& entry);

// The first `entry.prefix_length` bits of `address` equal the entry's.
bool prefix_covers(const RouteEntry& entry, std::uint32_t address);

}  // namespace trelk
