#include "link/connect.hpp"

#include <algorithm>
#include <fstream>

#include "api/node_access.hpp"
#include "core/paths.hpp"
#include "link/keypair.hpp"
#include "service/protocol.hpp"

namespace trelk {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> string_elements(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& v : array) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

Json member(const Json& object, const char* key) {
  if (!object.is_object()) return Json();
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

// From the node's `groups` when it is an object (sorted, each once), else its
// `prefixes` as given.
std::vector<std::string> prefixes_of(const Json& answer, const std::vector<std::string>& groups) {
  auto by_group = answer.find("groups");
  if (by_group != answer.end() && by_group->is_object()) {
    std::vector<std::string> out;
    for (const auto& name : groups) {
      auto group = by_group->find(name);
      if (group == by_group->end()) continue;
      auto more = string_elements(*group);
      out.insert(out.end(), more.begin(), more.end());
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  auto listed = answer.find("prefixes");
  return listed == answer.end() ? std::vector<std::string>{} : string_elements(*listed);
}

// A prefix the tunnel may carry: well formed and wholly public. Malformed ones stay
// for the bring-up to refuse with its own text.
bool routable(const std::string& text) {
  auto entry = parse_prefix(text);
  return !entry || is_public_prefix(entry.value());
}

void keep_record(const fs::path& folder, const std::string& node_id, const TunnelConfig& config) {
  Json record = to_json(config);
  record["privateKey"] = nullptr;
  record.erase("pathToken");
  std::ofstream out(folder / ("node-" + node_id + ".json"), std::ios::binary | std::ios::trunc);
  out << to_text(record);  // a failure here costs nothing: the file is never read back
}

// The merger the primary offers on its endpoint's address, or nothing when its
// answer holds no valid one (a relay without dual path).
std::optional<MergerOffer> merger_offer(const Json& answer, const std::string& endpoint) {
  auto port = member(answer, "mergerPort");
  auto token = member(answer, "pathToken");
  auto relay = parse_endpoint(endpoint);
  if (!relay || !port.is_number_unsigned() || !token.is_string()) return std::nullopt;
  const auto number = port.get<std::uint64_t>();
  if (number == 0 || number > 65535) return std::nullopt;
  return MergerOffer{endpoint.substr(0, endpoint.rfind(':')) + ":" + std::to_string(number),
                     token.get<std::string>()};
}

}  // namespace

bool plain_node_id(const std::string& node_id) {
  if (node_id.empty() || node_id == "." || node_id.find("..") != std::string::npos) return false;
  return node_id.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

namespace {

// `keep`: the record file is written (a connect); a switch of paths leaves the
// connect's record as it was.
Result<TunnelConfig> registered_peer(CloudClient& cloud, const fs::path& folder,
                                     const std::string& node_id, const std::string& agent,
                                     const std::vector<std::string>& groups,
                                     std::optional<MergerOffer>* merger, bool keep) {
  using R = Result<TunnelConfig>;
  if (!plain_node_id(node_id)) return R::failure(kBadNodeId);
  auto token = node_token_for(folder, node_id, agent);
  if (!token) return R::failure_of(token);
  auto keys = load_keypair(folder);
  if (!keys) return R::failure_of(keys);
  Json request{{"publicKey", keys.value().public_key}};
  // Linux routes games by process (trelk run): their destinations are known to no
  // allow list beforehand, so the relay is asked to carry any public one.
  if (kThisOs == OsFamily::Linux) request["perGame"] = true;
  if (merger) request["dual"] = true;
  auto answer = node_call(cloud, agent, "POST", "/v1/peer", token.value(), request);
  if (!answer) return R::failure_of(answer);
  const Json& a = answer.value().is_object() ? answer.value() : Json::object();

  TunnelConfig config;
  config.privateKey = keys.value().private_key;
  const std::pair<const char*, const char*> fields[] = {{"address", kNoAddress},
                                                        {"gateway", kNoGateway},
                                                        {"serverPublicKey", kNoNodeKey},
                                                        {"endpoint", kNoNodeEndpoint}};
  std::string* targets[] = {&config.address, &config.gateway, &config.serverPublicKey,
                            &config.endpoint};
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    auto it = a.find(fields[i].first);
    if (it == a.end() || !it->is_string()) return R::failure(fields[i].second);
    *targets[i] = it->get<std::string>();
  }
  config.prefixes = prefixes_of(a, groups);
  std::erase_if(config.prefixes, [](const std::string& p) { return !routable(p); });
  if (merger) *merger = merger_offer(a, config.endpoint);
  if (keep) keep_record(folder, node_id, config);
  return config;
}

}  // namespace

Result<TunnelConfig> peer_request(CloudClient& cloud, const fs::path& folder,
                                  const std::string& node_id, const std::string& agent,
                                  const std::vector<std::string>& groups,
                                  std::optional<MergerOffer>* merger) {
  return registered_peer(cloud, folder, node_id, agent, groups, merger, true);
}

Result<std::vector<std::string>> open_paths(CloudClient& cloud, const fs::path& folder,
                                            const MergerOffer& offer, const BackupNode& backup) {
  using R = Result<std::vector<std::string>>;
  if (!plain_node_id(backup.node_id)) return R::failure(kBadNodeId, ErrorKind::BadInput);
  auto token = node_token_for(folder, backup.node_id, backup.agent);
  if (!token) return R::failure_of(token);
  auto answer = node_call(cloud, backup.agent, "POST", "/v1/forward", token.value(),
                          Json{{"to", offer.address}, {"pathToken", offer.path_token}});
  if (!answer) return R::failure_of(answer);
  auto forwarder = member(answer.value(), "endpoint");
  auto parsed = forwarder.is_string() ? parse_endpoint(forwarder.get<std::string>()) : std::nullopt;
  if (!parsed || parsed->port == 0) return R::failure(kDualNoAnswer, ErrorKind::NodeUnreachable);
  return std::vector<std::string>{offer.address, forwarder.get<std::string>()};
}

Result<Json> service_first(const ServiceCall& call, const Json& request,
                           const std::function<OpResult()>& local) {
  auto reply = call(request);
  if (!reply) return local();
  auto read = read_reply(*reply);
  if (!read) return read;
  Json members = std::move(read).value();
  members.erase("ok");
  return members;
}

namespace {

// How many paths the side that holds the tunnel says carry it: only a duplicator
// makes two, and anything but a count of two is one.
std::size_t paths_in(const Json& reply) {
  const Json paths = member(reply, "paths");
  return paths.is_number_unsigned() && paths.get<std::uint64_t>() == 2 ? 2 : 1;
}

// What a connect or a switch of paths answers: how many paths carry the tunnel,
// and why one only when two were asked for.
Json paths_reply(std::size_t paths, const std::string& note) {
  Json reply{{"paths", paths}};
  if (!note.empty()) reply["note"] = note;
  return reply;
}

// The paths for `config`, or the note saying why it keeps one. Dual path is an
// improvement, never a reason to fail: the primary alone still carries the game.
std::string add_paths(LinkDeps& deps, TunnelConfig& config,
                      const std::optional<MergerOffer>& merger, const BackupNode& backup) {
  if (!merger) return kDualUnsupported;
  auto paths = open_paths(deps.cloud, deps.folder, *merger, backup);
  if (!paths) return kDualNoAnswer;
  config.paths = std::move(paths).value();
  config.pathToken = merger->path_token;
  return "";
}

}  // namespace

Result<Json> tunnel_connect(LinkDeps& deps, const std::string& node_id, const std::string& agent,
                            const std::vector<std::string>& groups,
                            const std::optional<BackupNode>& backup) {
  using R = Result<Json>;
  std::optional<MergerOffer> merger;
  auto config =
      peer_request(deps.cloud, deps.folder, node_id, agent, groups, backup ? &merger : nullptr);
  if (!config) {
    // A node that cannot be reached from a machine with no way out is no fault of
    // the node's: the boost waits for the network instead of failing over.
    if (config.kind() == ErrorKind::NodeUnreachable && deps.has_network && !deps.has_network()) {
      return R::failure(config.error(), ErrorKind::Offline);
    }
    return R::failure_of(config);
  }
  std::string note = backup ? add_paths(deps, config.value(), merger, *backup) : "";
  auto paths_of = [&](const Json& up) {
    const std::size_t paths = paths_in(up);
    if (paths < 2 && backup && note.empty()) note = kDualNoAnswer;
    return paths;
  };
  BringUpPass pass(deps.owner);
  if (!pass.admitted()) return R::failure(kAppClosing);
  deps.owner.forget_unconfirmed();
  Json record = to_json(config.value());
  const TunnelSide before = deps.owner.side();
  auto reply = deps.service_call(Json{{"op", "tunnel_up"}, {"config", record}});
  if (reply) {
    auto up = read_reply(*reply);
    if (!up) return R::failure_of(up);
    // A tunnel this process took while the service was away would stay up beside
    // the service's, unseen by the screen.
    if (before == TunnelSide::Local) deps.local.tunnel_down();
    deps.owner.set_side(TunnelSide::Service);
    return paths_reply(paths_of(up.value()), note);
  }
  // Only here, where this process is about to own the tunnel: the service (its
  // usual owner) did not answer, and a killed in-process run leaves the relay's
  // host route behind with no service start to remove it. A link whose
  // wireguard-go a running trelk started (this process's own tunnel, or a service
  // that is alive but was not reached) is left as it is; a stale host route via
  // another network's gateway would otherwise be adopted by the bring-up and keep
  // the relay unreachable.
  if (before != TunnelSide::Local && deps.remove_leftovers) deps.remove_leftovers();
  auto up = deps.local.tunnel_up(record);
  if (!up) return up;
  deps.owner.set_side(TunnelSide::Local);
  return paths_reply(paths_of(up.value()), note);
}

namespace {

// An operation on the tunnel, sent to the side that holds it. A service that holds
// the tunnel and cannot be reached any more has taken its tunnel with it.
Result<Json> on_owner(LinkDeps& deps, const Json& request, const std::function<OpResult()>& local,
                      const std::function<OpResult()>& service_gone) {
  switch (deps.owner.side()) {
    case TunnelSide::Local:
      return local();
    case TunnelSide::Service:
      return service_first(deps.service_call, request, service_gone);
    case TunnelSide::None:
      break;
  }
  return service_first(deps.service_call, request, local);
}

}  // namespace

Result<Json> learn_cycle(LinkDeps& deps, const std::string& node_id, const std::string& agent) {
  using R = Result<Json>;
  if (!plain_node_id(node_id)) return R::failure(kBadNodeId, ErrorKind::BadInput);
  auto learned =
      service_first(deps.service_call, Json{{"op", "learn"}}, [&] { return deps.local.learn(); });
  if (!learned) return learned;
  auto ips = string_elements(member(learned.value(), "ips"));

  std::vector<std::string> added;
  if (!ips.empty()) {
    auto added_reply = on_owner(
        deps, Json{{"op", "tunnel_add"}, {"ips", ips}}, [&] { return deps.local.tunnel_add(ips); },
        [] {
          return R(Json{{"added", Json::array()}});
        });
    if (!added_reply) return added_reply;
    added = string_elements(member(added_reply.value(), "added"));
  }
  // Addresses routed in an earlier cycle whose allowance the node never confirmed
  // go with this cycle's: the tunnel does not offer them again.
  auto unconfirmed = deps.owner.take_unconfirmed();
  std::vector<std::string> allow = unconfirmed;
  allow.insert(allow.end(), added.begin(), added.end());
  if (allow.empty()) return Json(0);

  auto token = node_token_for(deps.folder, node_id, agent);
  auto keys = token ? load_keypair(deps.folder) : Result<KeyPair>::failure_of(token);
  Result<Json> told = !token ? R::failure_of(token)
                      : !keys
                          ? R::failure_of(keys)
                          : node_call(deps.cloud, agent, "POST", "/v1/allow", token.value(),
                                      Json{{"ips", allow}, {"publicKey", keys.value().public_key}});
  if (!told) {
    deps.owner.keep_unconfirmed(allow);
    return R::failure_of(told);
  }
  // Each routed address counts once: in the cycle whose allowance covered it.
  return Json(allow.size());
}

Result<Json> tunnel_stats(LinkDeps& deps) {
  auto stats = on_owner(
      deps, Json{{"op", "tunnel_stats"}}, [&] { return deps.local.tunnel_stats(); },
      [] {
        return Result<Json>(Json{{"stats", to_json(TunnelStats{})}});
      });
  if (!stats) return stats;
  // As it came: a reply without "stats" gives null.
  return member(stats.value(), "stats");
}

Result<Json> tunnel_dual(LinkDeps& deps, const std::string& node_id, const std::string& agent,
                         const std::optional<BackupNode>& backup) {
  using R = Result<Json>;
  if (!plain_node_id(node_id)) return R::failure(kBadNodeId, ErrorKind::BadInput);
  if (deps.owner.side() == TunnelSide::None) return R::failure(kNoTunnel);
  Json request{{"op", "tunnel_paths"}};
  std::string note;
  if (backup) {
    // The primary again, asked for dual path: the same peer and address, now
    // with a merger. The groups do not matter here: nothing is brought up.
    std::optional<MergerOffer> merger;
    auto config = registered_peer(deps.cloud, deps.folder, node_id, agent, {}, &merger, false);
    if (!config) return R::failure_of(config);
    note = add_paths(deps, config.value(), merger, *backup);
    if (!note.empty()) return paths_reply(1, note);
    request["endpoint"] = config.value().endpoint;
    request["paths"] = config.value().paths;
    request["pathToken"] = config.value().pathToken;
  }
  auto moved = on_owner(
      deps, request, [&] { return deps.local.tunnel_paths(request); },
      [] { return OpResult::failure(kNoTunnel); });
  if (!moved) return moved;
  const std::size_t paths = paths_in(moved.value());
  return paths_reply(paths, backup && paths < 2 ? kDualNoAnswer : "");
}

Result<Json> tunnel_disconnect(LinkDeps& deps) {
  // Both sides, whoever is recorded: a tunnel either of them holds is the boost's.
  auto down = service_first(deps.service_call, Json{{"op", "tunnel_down"}},
                            [] { return OpResult(Json::object()); });
  deps.local.tunnel_down();
  deps.owner.set_side(TunnelSide::None);
  deps.owner.forget_unconfirmed();
  if (!down) return down;
  return Json(nullptr);
}

}  // namespace trelk
