#pragma once
// The client's WireGuard key pair, kept in "wg.key" in the application data folder.
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace trelk {

inline constexpr const char* kKeyFile = "wg.key";

struct KeyPair {
  std::string private_key;  // Base64 of the 32 stored bytes, as they are
  std::string public_key;   // Base64 of X25519(clamped private key, 9)
};

// Reads "wg.key"; when it does not hold exactly 32 bytes of Base64 (absent,
// unreadable, other length), writes 32 fresh bytes from the system's random
// source in its place. The pair, or the I/O error's text. Blocking; any thread.
Result<KeyPair> load_keypair(const std::filesystem::path& folder);

// The public key of a 32-byte private key (RFC 7748, clamped copy); nothing for
// another length.
std::optional<std::string> x25519_public(const std::string& private_key);

}  // namespace trelk
