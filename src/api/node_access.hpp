#pragma once
// Access tokens for relay nodes, kept in "node-access.json" in the application data
// folder, and the request routine every call to a node agent goes through.
#include <filesystem>
#include <string>

#include "api/cloud_client.hpp"

namespace trelk {

inline constexpr const char* kNodeAccessFile = "node-access.json";
inline constexpr const char* kNoNodeAccess = "Нет доступа к узлу: войдите в аккаунт";
inline constexpr const char* kNodeAccessCorrupt = "Файл доступа к узлам повреждён";
inline constexpr const char* kNoAccessToThisNode = "Нет доступа к этому узлу";
inline constexpr const char* kBadAccessCode = "Неверный код доступа";
inline constexpr const char* kNodeNotAnswering = "Узел не отвечает";
inline constexpr const char* kOwnNodeCertificateChanged =
    "Сертификат узла не совпадает с его кодом: узел подменён или переустановлен";

// Replaces the file with `tokens` (an object of node ID to token), keeping the
// tokens of the player's own nodes ("own-nodes.json"): the cloud's list never
// holds them, and signing out of the cloud does not take a server of one's own
// away. Null, or the I/O error's text.
Result<Json> set_node_tokens(const std::filesystem::path& folder, const Json& tokens);

// Sets (or, with nothing, removes) one own node's token, keeping every other key.
Result<Json> set_own_node_token(const std::filesystem::path& folder, const std::string& node_id,
                                const std::optional<std::string>& token);

// Stores a typed access code under "*", keeping the node keys. Null, or
// "Неверный код доступа", or the I/O error's text.
Result<Json> set_node_access(const std::filesystem::path& folder, const std::string& code);

// True when the file holds an object with at least one key.
bool has_node_access(const std::filesystem::path& folder);

// The node's own token, else the "*" token, else the access message.
Result<std::string> node_token(const std::filesystem::path& folder, const std::string& node_id);
// `node_token` for a call to `agent`. An own node's token goes only to the agent
// stored with it (where every call is pinned to its certificate), whatever agent
// the page names: "Такого своего узла нет" otherwise.
Result<std::string> node_token_for(const std::filesystem::path& folder, const std::string& node_id,
                                   const std::string& agent);

// One request to a node agent with "X-TK-Token". The answer's JSON value, or a
// user-facing message ("Узел отказал (503)", "Узел не отвечает", …).
Result<Json> node_call(CloudClient& cloud, const std::string& agent, std::string_view method,
                       const std::string& path, const std::string& token, const Json& body);

// The node's `targetMs` (a number or null), or a message.
Result<Json> node_probe(CloudClient& cloud, const std::filesystem::path& folder,
                        const std::string& node_id, const std::string& agent);

}  // namespace trelk
