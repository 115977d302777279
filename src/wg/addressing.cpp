/*
 * Parses the text forms of IPv4 addresses, prefixes, endpoints and base64 keys, and classifies
 * addresses against a table of non-public blocks. Addresses are stored in network order:
 * parse_dotted writes the four numbers into memory in text order. host_order reads those bytes
 * back into an integer whose top byte is the first number, so that masks from mask_of apply.
 * parse_prefix and parse_endpoint are built on parse_dotted. is_public_ipv4, is_public_prefix and
 * prefix_covers all compare host-order values under mask_of.
 */
#include "wg/addressing.hpp"

#include <algorithm>
#include <array>

#include "core/base64.hpp"

namespace trelk {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Host-order value of a network-order address, for bit arithmetic.
std::uint32_t host_order(std::uint32_t address) {
  // Reads the bytes in memory order, so the result does not depend on the host's endianness.
  const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}

std::uint32_t mask_of(unsigned length) {
  // Length 0 is handled on its own because shifting a 32-bit value by 32 is undefined. Length 12
  // gives 0xFFF00000.
  return length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
}

}  // namespace

std::optional<std::uint32_t> parse_dotted(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    // Reads at most three digits per part. For example, "1.2.3.1234" stops after "123" and is then
    // rejected by the end-of-text check.
    while (at < text.size() && is_digit(text[at]) && at - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - start;
    // Rejects empty parts, values such as "256", and leading zeros such as "01". A lone "0"
    // passes.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(value);
  }
  if (at != text.size()) return std::nullopt;
  std::uint32_t address = 0;
  auto* out = reinterpret_cast<std::uint8_t*>(&address);
  for (int i = 0; i < 4; ++i) out[i] = bytes[i];
  return address;
}

Result<RouteEntry> parse_prefix(const std::string& text) {
  auto fail = [&] { return Result<RouteEntry>::failure("Неверный адрес " + text); };
  const auto slash = text.find('/');
  // Without a slash, substr(0, npos) takes the whole text.
  auto address = parse_dotted(std::string_view(text).substr(0, slash));
  if (!address) return fail();
  if (slash == std::string::npos) return RouteEntry{*address, 32};

  std::string_view length = std::string_view(text).substr(slash + 1);
  // Only one '+' is stripped, so "+" alone is empty and fails.
  if (!length.empty() && length.front() == '+') length.remove_prefix(1);
  if (length.empty()) return fail();
  unsigned value = 0;
  for (char c : length) {
    if (!is_digit(c)) return fail();
    value = value * 10 + static_cast<unsigned>(c - '0');
    // The check runs after every digit, so long digit strings cannot overflow. Leading zeros are
    // allowed here: "033" is read as 33.
    if (value > 32) return fail();
  }
  return RouteEntry{*address, static_cast<std::uint8_t>(value)};
}

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  // Splits at the first colon, so a second colon lands in the port and fails the digit check.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto address = parse_dotted(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  if (!address || port.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Port 0 passes here.
    if (value > 0xFFFF) return std::nullopt;
  }
  return Endpoint{*address, static_cast<std::uint16_t>(value)};
}

std::optional<WgKey> decode_key(std::string_view text) {
  // 32 bytes are 43 significant characters and one "=".
  if (text.size() != 44 || text[43] != '=') return std::nullopt;
  // The size check afterwards rejects any text that decodes to anything other than 32 bytes.
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  WgKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

namespace {
// The base is in host order, the same form host_order returns, so it is compared directly.
struct Block {
  std::uint32_t base;
  unsigned length;
};
// The special-purpose blocks that are not globally reachable (RFC 6890 and its
// updates), multicast and the documentation networks. 198.18.0.0/15
// (benchmarking) stays routable: test networks, the lab included, put their
// stand-in game hosts there.
constexpr Block kNotPublic[] = {
    {0x00000000, 8},  {0x0A000000, 8},  {0x7F000000, 8},  {0xAC100000, 12}, {0xC0A80000, 16},
    {0xA9FE0000, 16}, {0xE0000000, 4},  {0xF0000000, 4},  {0x64400000, 10}, {0xC0000000, 24},
    {0xC0000200, 24}, {0xC6336400, 24}, {0xCB007100, 24},
};
}  // namespace

bool is_public_ipv4(std::uint32_t address) {
  const std::uint32_t a = host_order(address);
  for (const auto& block : kNotPublic) {
    if ((a & mask_of(block.length)) == block.base) return false;
  }
  return true;
}

bool is_public_prefix(const RouteEntry& entry) {
  // Two prefixes overlap exactly when the shorter one covers the other's base.
  const std::uint32_t base = host_order(entry.address) & mask_of(entry.prefix_length);
  for (const auto& block : kNotPublic) {
    // Example: a /0 entry gives 0 as the shorter length for every block, so both sides mask to 0
    // and the entry is always refused. A /32 entry reduces to the single-address test.
    const unsigned shorter = std::min<unsigned>(block.length, entry.prefix_length);
    if ((base & mask_of(shorter)) == (block.base & mask_of(shorter))) return false;
  }
  return true;
}

bool prefix_covers(const RouteEntry& entry, std::uint32_t address) {
  // A length of 0 gives mask 0, so the entry covers every address.
  const std::uint32_t mask = mask_of(entry.prefix_length);
  return (host_order(address) & mask) == (host_order(entry.address) & mask);
}

}  // namespace trelk
