#pragma once
// The node API of a relay (/v1/peer, /v1/allow, /v1/probe), the record it keeps
// per client, and the seam through which other features add routes, /v1/peer
// flags and per-peer data without editing this file: see Extension.
#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace trelk::relay {

// A client's WireGuard public key: 32 decoded bytes.
using PeerKey = std::vector<std::uint8_t>;

// What the relay keeps for one client.
struct PeerRecord {
  int host = 0;                   // its tunnel address is SUBNET.host
  std::set<std::string> allowed;  // game addresses it asked for through /v1/allow
  std::string owner;              // the invite whose token registered it (product mode)
  Json data = Json::object();     // one key per extension (Extension::name), its own datum
};

// What the node API needs from the relay's WireGuard device. Both calls are safe
// to repeat with the same input.
class PeerBackend {
 public:
  virtual ~PeerBackend() = default;
  // Adds the peer (or replaces its allowed address). Empty on success, else why.
  virtual std::string add_peer(const PeerKey& public_key, const std::string& address) = 0;
  // Records addresses the client sends game traffic to. Empty on success.
  virtual std::string allow(const PeerKey& public_key, const std::vector<std::string>& ips) = 0;
};

// Only records what it is asked: a relay without a device of its own.
class MemoryBackend : public PeerBackend {
 public:
  std::string add_peer(const PeerKey& key, const std::string& address) override;
  std::string allow(const PeerKey& key, const std::vector<std::string>& ips) override;

 private:
  std::mutex mutex_;
  std::map<PeerKey, std::string> peers_;
  std::map<PeerKey, std::set<std::string>> allowed_;
};

// wireguard-go's UAPI socket: one "set=1" request per peer.
class UapiBackend final : public PeerBackend {
 public:
  explicit UapiBackend(std::string socket_path) : path_(std::move(socket_path)) {}
  std::string add_peer(const PeerKey& key, const std::string& address) override;
  std::string allow(const PeerKey&, const std::vector<std::string>&) override { return ""; }
  // One whole "set=1" request, blank line included. Empty, or why it failed.
  std::string set(const std::string& request);

 private:
  std::string path_;
};

// Routes allowed game addresses through a gateway, one /32 each, with
// "ip route replace" (so a repeated allow is harmless) run without a shell.
class Router {
 public:
  Router(std::string via, std::string table) : via_(std::move(via)), table_(std::move(table)) {}
  // Empty on success, else which address failed.
  std::string route(const std::vector<std::string>& ips) const;

 private:
  std::string via_;
  std::string table_;
};

struct Node;

// A feature of the node API that lives in its own file and is listed once in
// relay_extensions() (extensions.cpp). Every hook is optional. Hooks run on the
// server's threads; the ones given a record run under Node::mutex, so they must
// not block or call back into the node.
struct Extension {
  // Its key in PeerRecord::data.
  std::string name;
  // Adds its own routes at start. They sit behind the same token check as the rest.
  std::function<void(httplib::Server&, Node&)> add_routes;
  // /v1/peer, before anything changes: reads its request fields into `draft` (a
  // copy of the stored record, or a new one). A non-empty result is an error code
  // for a 400 reply, and the stored record stays as it was.
  std::function<std::string(const Json& request, PeerRecord& draft)> read_peer_request;
  // /v1/peer, after the peer is stored and on WireGuard: adds its reply fields.
  // Also called, with a null reply, for every stored peer when the relay starts,
  // so whatever it set up outside the record comes back after a restart. Empty,
  // or why it failed (a 500 reply).
  std::function<std::string(Node&, const PeerKey&, const PeerRecord&, Json* reply)> peer_ready;
};

struct Node {
  // Who a client's "X-TK-Token" belongs to (an invite's name; "" in agent mode),
  // or nothing for a token the relay does not know. Set before the server starts.
  std::function<std::optional<std::string>(const std::string& token)> token_owner;
  std::string server_public_key;
  std::string endpoint;
  std::string subnet = "10.77.0";         // the client addresses are SUBNET.2 … SUBNET.254
  std::string game_host = "198.18.0.10";  // probed by /v1/probe; empty: none
  std::unique_ptr<PeerBackend> backend;
  std::unique_ptr<Router> router;  // none: allowed addresses are only recorded
  std::vector<Extension> extensions;
  // Called under `mutex` after a record changed, before the reply: where the relay
  // keeps its state. Empty, or why it could not (a 500 reply).
  std::function<std::string(const PeerKey&, const PeerRecord&)> store;

  std::mutex mutex;
  std::map<PeerKey, PeerRecord> peers;
  int next_host = 2;
};

// The extensions this build has (extensions.cpp).
std::vector<Extension> relay_extensions();

// A game address a client may have routed: a public unicast IPv4 address outside
// the tunnel's own subnet.
bool routable_game_address(const Node& node, const std::string& text);

// The key in hex, as UAPI takes it.
std::string key_hex(const PeerKey& key);

// The address groups /v1/peer hands out: what a client routes through the relay
// without asking, so forwarding lets them through for every peer.
Json node_groups(const Node& node);

// The token check, /v1/peer, /v1/allow, /v1/probe, then every extension's routes.
void install_routes(httplib::Server& server, Node& node);

// The JSON error reply every route gives.
void reply_error(httplib::Response& res, int status, const std::string& error,
                 const std::string& message = "");

}  // namespace trelk::relay
