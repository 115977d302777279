/*
 * Builds and reads the hello datagram that carries a path token, converts tokens to and from
 * lower-case hex, and drops repeated WireGuard data messages. path_hello and read_path_hello are
 * inverses over a 4-byte magic followed by the token. parse_path_token and format_path_token are
 * inverses over lower-case hex. DedupeWindow::admit reads a data message's receiver index and
 * counter. It finds that index's track through track_for and keeps a ring bitmap of recently seen
 * counters there.
 */
#include "wg/path_wire.hpp"

#include <algorithm>

namespace trelk {

namespace {

// WireGuard's transport data message: type 4 as a little-endian 32-bit word, the
// receiver index, the 64-bit counter, then at least the 16-byte tag.
constexpr std::size_t kDataHeader = 16;
// Datagrams shorter than this are never treated as data messages.
constexpr std::size_t kDataMinimum = kDataHeader + 16;

// Reads from the last byte back to the first, so the last byte becomes the most significant.
std::uint64_t little_endian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

constexpr std::uint8_t kHelloMagic[4] = {'T', 'K', 'D', 'P'};

}  // namespace

std::vector<std::uint8_t> path_hello(const PathToken& token) {
  std::vector<std::uint8_t> hello(4 + kPathTokenBytes);
  for (std::size_t i = 0; i < 4; ++i) hello[i] = kHelloMagic[i];
  for (std::size_t i = 0; i < kPathTokenBytes; ++i) hello[4 + i] = token[i];
  return hello;
}

std::optional<PathToken> read_path_hello(std::span<const std::uint8_t> d) {
  // The length must match exactly, so trailing bytes make the hello invalid.
  if (d.size() != 4 + kPathTokenBytes || !std::equal(d.begin(), d.begin() + 4, kHelloMagic)) {
    return std::nullopt;
  }
  PathToken token;
  std::copy(d.begin() + 4, d.end(), token.begin());
  return token;
}

std::optional<PathToken> parse_path_token(std::string_view hex) {
  if (hex.size() != 2 * kPathTokenBytes) return std::nullopt;
  // Upper-case digits are rejected.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  PathToken token;
  for (std::size_t i = 0; i < kPathTokenBytes; ++i) {
    const int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    token[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return token;
}

std::string format_path_token(const PathToken& token) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // High nibble first, so parsing the output gives back the same token.
  for (auto b : token) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// Returns the track for this index, or reclaims one: an unused track if there is one, otherwise
// the least recently used. A reclaimed track is reset, so its counter history is lost.
DedupeWindow::Track& DedupeWindow::track_for(std::uint32_t index) {
  ++uses_;
  Track* oldest = &tracks_[0];
  for (auto& track : tracks_) {
    if (track.used && track.index == index) {
      track.last_use = uses_;
      return track;
    }
    if (!track.used || (oldest->used && track.last_use < oldest->last_use)) oldest = &track;
  }
  *oldest = Track{};
  oldest->index = index;
  oldest->last_use = uses_;
  return *oldest;
}

bool DedupeWindow::admit(std::span<const std::uint8_t> d) {
  // Anything that is not a type-4 message of the minimum size passes unfiltered, so handshakes are
  // never dropped as duplicates.
  if (d.size() < kDataMinimum || little_endian(d.data(), 4) != 4) return true;
  const auto index = static_cast<std::uint32_t>(little_endian(d.data() + 4, 4));
  const std::uint64_t counter = little_endian(d.data() + 8, 8);
  Track& t = track_for(index);
  // Counter c occupies bit c%64 of word (c%kWindow)/64.
  auto word = [&t](std::uint64_t c) -> std::uint64_t& { return t.seen[(c % kWindow) / 64]; };
  auto bit = [](std::uint64_t c) { return std::uint64_t{1} << (c % 64); };
  // A first counter, or one above top, always passes and moves the window forward.
  if (!t.used || counter > t.top) {
    // A jump of kWindow or more leaves no live slot, so the bitmap is cleared instead of walked.
    if (!t.used || counter - t.top >= kWindow) {
      t.seen.fill(0);
    } else {
      // The slots of the counters skipped over now stand for new ones.
      for (std::uint64_t c = t.top; c != counter;) {
        ++c;
        word(c) &= ~bit(c);
      }
    }
    t.used = true;
    t.top = counter;
    word(counter) |= bit(counter);
    return true;
  }
  // With top at 1000, counter 1000-kWindow is refused as too old. Counter 999 passes once and its
  // second copy is refused.
  if (t.top - counter >= kWindow || (word(counter) & bit(counter))) return false;
  word(counter) |= bit(counter);
  return true;
}

}  // namespace trelk
