#pragma once
// What "trelk-relay init" makes and the commands read: the configuration folder
// (relay.json, the WireGuard key, the TLS certificate and its key) and invite codes.
#include <optional>
#include <string>

#include "core/json.hpp"

namespace trelk::relay {

struct RelayConfig {
  std::string public_address;  // dotted IPv4 the players reach
  int port = 51820;            // WireGuard, UDP
  int api_port = 51820;        // the node API, HTTPS over TCP
  std::string interface_name = "trelk-relay";
  std::string subnet = "10.66.0";  // clients get SUBNET.2 … SUBNET.254
  std::string probe_target;        // pinged by /v1/probe; empty: none
};

// The folders: --config/--state, else TRELK_RELAY_CONFIG/TRELK_RELAY_STATE, else
// /etc/trelk-relay and /var/lib/trelk-relay.
struct RelayPaths {
  std::string config;
  std::string state;
  std::string config_file() const { return config + "/relay.json"; }
  std::string wireguard_key() const { return config + "/wireguard.key"; }
  std::string certificate() const { return config + "/tls.pem"; }
  std::string certificate_key() const { return config + "/tls.key"; }
  std::string database() const { return state + "/relay.db"; }
  std::string pid_file() const { return state + "/serve.pid"; }
};

// Checks every field; the error names the first bad one.
std::optional<RelayConfig> read_config(const Json& json, std::string& error);
Json config_json(const RelayConfig& config);

// Makes the folders, a WireGuard key pair and a self-signed certificate (ECDSA
// P-256, valid ten years, the public address as its IP SAN), each written only
// when missing, so a repeated init keeps the relay's identity. The configuration
// file is written every time. Empty, or why it failed.
std::string init_relay(const RelayPaths& paths, const RelayConfig& config);

// The relay's WireGuard keys, base64.
struct RelayKeys {
  std::string private_key;
  std::string public_key;
};
std::optional<RelayKeys> read_keys(const RelayPaths& paths);

// SHA-256 of the certificate's DER, 64 lowercase hex digits.
std::optional<std::string> certificate_sha256(const std::string& pem_path);

// A node token: 32 random bytes as 64 hex digits.
std::string new_token();
std::string token_digest(const std::string& token);

// [A-Za-z0-9._-]{1,32}
bool valid_invite_name(const std::string& name);

// "trelk-node:" + unpadded base64url of the invite JSON.
std::string invite_code(const std::string& name, const RelayConfig& config,
                        const std::string& token, const std::string& sha256,
                        const std::string& public_key);

}  // namespace trelk::relay
