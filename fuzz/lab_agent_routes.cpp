// The relay's node API routes, as the lab servers' fuzz target serves them.
#include "relay/node_api.hpp"

#include <lab_util.hpp>

namespace trelk::lab {

// Routes of a relay in the lab's agent mode that keeps peers in memory and probes
// loopback only.
void fuzz_agent_routes(httplib::Server& server, const std::string& token) {
  static relay::Node node;
  node.token_owner = [token](const std::string& given) -> std::optional<std::string> {
    if (!same_secret(given, token)) return std::nullopt;
    return "";
  };
  node.server_public_key = "c2VydmVyLXB1YmxpYy1rZXktMzItYnl0ZXMtbG9uZyE=";
  node.endpoint = "198.18.1.2:51820";
  node.game_host = "127.0.0.1";
  node.backend = std::make_unique<relay::MemoryBackend>();
  relay::install_routes(server, node);
}

}  // namespace trelk::lab
