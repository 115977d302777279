#pragma once
// Relays a player runs on a server of their own, added by the one-line invite code
// that the relay prints ("trelk-node:" and base64url JSON). The node's token goes
// to "node-access.json" like any node token; its agent URL and certificate
// fingerprint go to "own-nodes.json", from which every request to that agent is
// pinned to the certificate instead of being checked against a CA.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace trelk {

inline constexpr const char* kOwnNodesFile = "own-nodes.json";
inline constexpr const char* kOwnNodePrefix = "own-";
inline constexpr const char* kInvitePrefix = "trelk-node:";

inline constexpr const char* kNotAnInvite = "Это не код узла trelk";
inline constexpr const char* kInviteDamaged = "Код узла повреждён";
inline constexpr const char* kInviteVersion = "Код узла другой версии: обновите trelk";
inline constexpr const char* kInviteAgentNotHttps =
    "Адрес агента в коде узла должен начинаться с https://";
inline constexpr const char* kUnknownOwnNode = "Такого своего узла нет";

struct Invite {
  std::string name;
  std::string agent;  // "https://HOST[:PORT]", no trailing "/"
  std::string token;
  std::string sha256;  // 64 lower-case hex digits: SHA-256 of the certificate's DER
  std::string public_key;
  std::string endpoint;  // HOST:UDPPORT
};

// Reads an invite code (white space around it is ignored). Every field is checked
// here, before anything is stored: "В коде узла нет поля «X»" for a missing or
// mistyped member, "Неверное поле «X» в коде узла" for a value of the wrong form.
Result<Invite> parse_invite(std::string_view code);

// The catalogue record the page shows: {agent, endpoint, id, name, publicKey,
// sha256}; the token stays with the native side.
Json own_node_record(const Invite& invite);

// Adds (or re-adds, with the fresh token) the node of `code`: its pin to
// "own-nodes.json" and its token to "node-access.json". The record, or a message.
Result<Json> add_own_node(const std::filesystem::path& folder, std::string_view code);

// Forgets an own node: its pin and its token. Null, or a message.
Result<Json> remove_own_node(const std::filesystem::path& folder, const std::string& node_id);

// The records of every own node, in the order of their IDs.
Json own_node_records(const std::filesystem::path& folder);

struct PinnedAgent {
  std::string agent;
  std::string sha256;
};

// The own node whose agent `url` lies under, if any: requests there are pinned.
std::optional<PinnedAgent> own_pin_for(const std::filesystem::path& folder, const std::string& url);

// The agent URL stored for the own node `node_id`, if there is one.
std::optional<std::string> own_node_agent(const std::filesystem::path& folder,
                                          const std::string& node_id);

// The IDs of the own nodes, so that replacing the cloud's token list keeps theirs.
std::vector<std::string> own_node_ids(const std::filesystem::path& folder);

}  // namespace trelk
