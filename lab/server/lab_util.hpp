#pragma once
// Small helpers shared by the reference cloud and the node agent.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace trelk::lab {

// Hex text of `bytes` random bytes from OpenSSL's generator.
std::string random_hex(std::size_t bytes);

// SHA-256 of `text`, in hex: how the cloud stores tokens and one-time codes.
std::string sha256_hex(const std::string& text);

// Compares secrets in time independent of where they differ.
bool same_secret(const std::string& a, const std::string& b);

std::optional<std::string> read_text_file(const std::string& path);

// Writes `text` to `path` through a temporary file and a rename, so a reader
// never sees half of it.
bool write_text_file_atomic(const std::string& path, const std::string& text);

// "--name value" pairs; a repeated name keeps every value. Flags without a value
// ("--approve-at-once") map to "".
std::multimap<std::string, std::string> parse_options(int argc, char** argv,
                                                      const std::vector<std::string>& flags);
std::optional<std::string> option(const std::multimap<std::string, std::string>& options,
                                  const std::string& name);

// "HOST:PORT" split at the last colon.
bool split_host_port(const std::string& text, std::string& host, int& port);

// Standard base64 decoding; nothing for malformed text.
std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text);

// One ICMP echo to a dotted IPv4 address: the round trip in milliseconds, or
// nothing. Uses a ping socket, or a raw socket where ping sockets are not allowed.
std::optional<double> ping_ms(const std::string& address, int timeout_ms);

// The JSON error body the cloud answers with.
std::string error_body(const std::string& error, const std::string& message = "");

}  // namespace trelk::lab
