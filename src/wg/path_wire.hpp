#pragma once
// What the dual path reads on the wire without any key: the cleartext header of
// WireGuard's data messages (for dropping later copies) and the path hello. Shared
// by the client's duplicator and the relays' merger and forwarder.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trelk {

// The hello a duplicator sends on every path about once a second: "TKDP" and the
// path token the primary relay gave with its merger port. Only an address that
// sent a valid hello gets the tunnel's replies from the merger and forwarder, so
// neither can be aimed at a third party by a forged source address. Its first
// word is no WireGuard message type.
inline constexpr std::size_t kPathTokenBytes = 16;
using PathToken = std::array<std::uint8_t, kPathTokenBytes>;
std::vector<std::uint8_t> path_hello(const PathToken& token);
// The token of a valid hello; nothing for any other datagram.
std::optional<PathToken> read_path_hello(std::span<const std::uint8_t> datagram);
// 32 lowercase hex digits, as the node API gives it.
std::optional<PathToken> parse_path_token(std::string_view hex);
std::string format_path_token(const PathToken& token);

// Which data messages have passed, by their cleartext receiver index and counter,
// over the last kWindow counters of each of a few receiver indexes (a rekey makes
// a new index; the old one still carries messages for a while). Any message that
// is not a well-formed data message passes every time: WireGuard itself copes
// with a repeated handshake, and a malformed one is its to drop.
class DedupeWindow {
 public:
  static constexpr std::uint64_t kWindow = 2048;
  static constexpr std::size_t kIndexes = 4;

  // True for the first copy; false for a copy already passed, and for a counter
  // further behind than the window (as late as that, a game has no use for it).
  bool admit(std::span<const std::uint8_t> datagram);

 private:
  struct Track {
    std::uint32_t index = 0;
    bool used = false;
    std::uint64_t top = 0;  // the highest counter seen
    std::uint64_t last_use = 0;
    std::array<std::uint64_t, kWindow / 64> seen{};  // bit c % kWindow for counter c
  };
  Track& track_for(std::uint32_t index);
  std::array<Track, kIndexes> tracks_{};
  std::uint64_t uses_ = 0;
};

}  // namespace trelk
