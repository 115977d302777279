#pragma once
// The desktop's side of the boost: a tunnel configuration from the relay node's
// agent, then the service (or, when it cannot be reached, this process) brings
// the tunnel up, learns game addresses, reports and tears down.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "link/tunnel_owner.hpp"
#include "service/ops.hpp"
#include "wg/tunnel.hpp"

namespace trelk {

class CloudClient;

inline constexpr const char* kNoAddress = "Нет адреса";
inline constexpr const char* kNoGateway = "Нет шлюза";
inline constexpr const char* kNoNodeKey = "Нет ключа узла";
inline constexpr const char* kNoNodeEndpoint = "Нет адреса узла";
inline constexpr const char* kBadNodeId = "Недопустимый идентификатор узла";
inline constexpr const char* kAppClosing = "Приложение закрывается";
inline constexpr const char* kDualNoAnswer =
    "Второй узел не ответил — пакеты идут по одному каналу";
inline constexpr const char* kDualUnsupported = "Узел не поддерживает двойной канал";
inline constexpr const char* kNoTunnel = "Туннель не поднят";

// One exchange with the service: the reply, or nothing when it could not be reached.
using ServiceCall = std::function<std::optional<Json>(const Json& request)>;

struct LinkDeps {
  ServiceCall service_call;
  // The same routines in this process, for when the service cannot be reached.
  const ServiceOps& local;
  CloudClient& cloud;
  std::filesystem::path folder;  // the application data folder
  // Run before `local` brings a tunnel up: removes what a killed run left of its
  // tunnel (DriverPort::remove_leftover_tunnel). May be empty.
  std::function<void()> remove_leftovers;
  // Which side holds the tunnel; the commands after a connect go to that side.
  TunnelOwnership& owner;
  // Whether this machine has a physical route out at all (a route look-up, no
  // traffic): a node that does not answer then means no network. May be empty.
  std::function<bool()> has_network;
};

// The second relay of dual path: it forwards the client's copies to the primary.
struct BackupNode {
  std::string node_id;
  std::string agent;
};

// What the primary offers for dual path in its answer: its merger on the relay's
// endpoint address, and the token the client's paths prove themselves with.
struct MergerOffer {
  std::string address;  // "A.B.C.D:PORT"
  std::string path_token;
};

// The node ID ends up in a file name: only a plain name is taken.
bool plain_node_id(const std::string& node_id);

// Registers the client's key with the node and builds the tunnel's record;
// "node-{id}.json" keeps it without the private key. Prefixes that are not public
// unicast are dropped: a node decides what goes through it, never the player's LAN.
// With `merger`, dual path is asked for, and the node's offer (if it made one)
// lands there.
Result<TunnelConfig> peer_request(CloudClient& cloud, const std::filesystem::path& folder,
                                  const std::string& node_id, const std::string& agent,
                                  const std::vector<std::string>& groups,
                                  std::optional<MergerOffer>* merger = nullptr);

// The two paths of dual path, "A.B.C.D:PORT" each: the primary's merger, and a
// forwarder the backup opens to it.
Result<std::vector<std::string>> open_paths(CloudClient& cloud, const std::filesystem::path& folder,
                                            const MergerOffer& offer, const BackupNode& backup);

// The operation through the service, or `local` when the service cannot be
// reached. A reply with "ok" not true is an error, never a reason to run `local`.
// The reply's members (or the routine's) on success.
Result<Json> service_first(const ServiceCall& call, const Json& request,
                           const std::function<OpResult()>& local);

// The commands' bodies. tunnel_connect records the side that took the tunnel;
// stats and additions go to that side; a disconnect takes down both sides.
// tunnel_connect and tunnel_dual answer {"paths": 1 or 2}, with "note" when dual
// path was asked for and the tunnel runs on one path. With a backup, tunnel_dual
// turns dual path on under the running tunnel, without one off.
Result<Json> tunnel_connect(LinkDeps& deps, const std::string& node_id, const std::string& agent,
                            const std::vector<std::string>& groups,
                            const std::optional<BackupNode>& backup = std::nullopt);
Result<Json> tunnel_dual(LinkDeps& deps, const std::string& node_id, const std::string& agent,
                         const std::optional<BackupNode>& backup);
Result<Json> learn_cycle(LinkDeps& deps, const std::string& node_id, const std::string& agent);
Result<Json> tunnel_stats(LinkDeps& deps);
Result<Json> tunnel_disconnect(LinkDeps& deps);

}  // namespace trelk
