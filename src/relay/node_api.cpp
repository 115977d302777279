// GCC 12 at -O3 reports a read past the end (-Wstringop-overread) in the memcmp
// it inlines for comparing std::vector<std::uint8_t> keys of the maps below; both
// sizes are checked before that call, so it cannot happen. Silenced for this file
// only, before the headers the warning points into.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include "relay/node_api.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <iostream>

#include "lab_util.hpp"
#include "relay/relay_system.hpp"
#include "wg/addressing.hpp"

namespace trelk::relay {
namespace {

// The lab game host, the two addresses the self-test checks (Riot EUW and Discord
// voice) and a few ranges of each service, as routes only.
// Without a game host (a relay of the player's own) the lab entries are left out.
Json groups_for(const Node& node) {
  Json groups{{"riot", {"104.160.128.0/19", "185.40.64.0/22"}},
              {"discord", {"66.22.196.0/22", "66.22.192.0/18"}},
              {"valve", {"155.133.224.0/19", "162.254.192.0/21"}}};
  if (!node.game_host.empty()) {
    groups["riot"].insert(groups["riot"].begin(), node.game_host + "/32");
    groups["lab"] = Json::array({node.game_host + "/32"});
  }
  return groups;
}

std::optional<PeerKey> public_key_of(const Json& body) {
  auto it = body.find("publicKey");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  auto key = decode_key(it->get<std::string>());
  if (!key) return std::nullopt;
  return PeerKey(key->begin(), key->end());
}

void log_failure(const std::string& why) {
  std::cerr << "trelk-relay: " << why << "\n";
}

void handle_peer(Node& node, const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body);
  auto key = body && body->is_object() ? public_key_of(*body) : std::nullopt;
  if (!key) return reply_error(res, 400, "bad_public_key");
  std::lock_guard lock(node.mutex);
  auto stored = node.peers.find(*key);
  PeerRecord draft = stored != node.peers.end() ? stored->second : PeerRecord{};
  if (draft.host == 0) {
    if (node.next_host > 254) return reply_error(res, 503, "no_free_address");
    draft.host = node.next_host;
  }
  draft.owner = node.token_owner(req.get_header_value("X-TK-Token")).value_or("");
  for (const Extension& extension : node.extensions) {
    if (!extension.read_peer_request) continue;
    if (auto error = extension.read_peer_request(*body, draft); !error.empty()) {
      return reply_error(res, 400, error);
    }
  }
  // Stored before WireGuard hears of it: a relay killed in between re-applies it
  // at start, while the other order could leave a peer no record knows.
  if (node.store) {
    if (auto why = node.store(*key, draft); !why.empty()) {
      log_failure(why);
      return reply_error(res, 500, "store_failed");
    }
  }
  if (stored == node.peers.end()) ++node.next_host;
  node.peers[*key] = draft;
  std::string address = node.subnet + "." + std::to_string(draft.host);
  if (auto why = node.backend->add_peer(*key, address + "/32"); !why.empty()) {
    log_failure(why);
    return reply_error(res, 500, "peer_failed");
  }
  Json reply{{"address", address + "/32"},
             {"gateway", node.subnet + ".1"},
             {"serverPublicKey", node.server_public_key},
             {"endpoint", node.endpoint},
             {"groups", groups_for(node)}};
  for (const Extension& extension : node.extensions) {
    if (!extension.peer_ready) continue;
    if (auto why = extension.peer_ready(node, *key, draft, &reply); !why.empty()) {
      log_failure(extension.name + ": " + why);
      return reply_error(res, 500, "peer_failed");
    }
  }
  res.set_content(to_text(reply), "application/json");
}

void handle_allow(Node& node, const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body);
  auto key = body && body->is_object() ? public_key_of(*body) : std::nullopt;
  if (!key) return reply_error(res, 400, "bad_public_key");
  std::unique_lock lock(node.mutex);
  // Only a registered peer may have addresses routed: the WireGuard back end
  // would otherwise create a peer for any key it is given.
  auto stored = node.peers.find(*key);
  if (stored == node.peers.end()) {
    return reply_error(res, 404, "unknown_peer", "Ключ не зарегистрирован на узле");
  }
  auto ips_it = body->find("ips");
  if (ips_it == body->end() || !ips_it->is_array()) return reply_error(res, 400, "bad_ips");
  std::vector<std::string> ips;
  for (const Json& ip : *ips_it) {
    if (!ip.is_string() || !routable_game_address(node, ip.get<std::string>())) {
      return reply_error(res, 400, "bad_ips");
    }
    ips.push_back(ip.get<std::string>());
  }
  PeerRecord draft = stored->second;
  draft.allowed.insert(ips.begin(), ips.end());
  if (node.store && draft.allowed != stored->second.allowed) {
    if (auto why = node.store(*key, draft); !why.empty()) {
      log_failure(why);
      return reply_error(res, 500, "store_failed");
    }
  }
  stored->second = std::move(draft);
  lock.unlock();
  std::string why = node.backend->allow(*key, ips);
  if (why.empty() && node.router) why = node.router->route(ips);
  if (!why.empty()) {
    log_failure(why);
    return reply_error(res, 500, "allow_failed");
  }
  res.set_content(to_text(Json{{"ok", true}, {"allowed", ips.size()}}), "application/json");
}

}  // namespace

Json node_groups(const Node& node) {
  return groups_for(node);
}

std::string key_hex(const PeerKey& key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : key) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

std::string MemoryBackend::add_peer(const PeerKey& key, const std::string& address) {
  std::lock_guard lock(mutex_);
  peers_[key] = address;
  return "";
}

std::string MemoryBackend::allow(const PeerKey& key, const std::vector<std::string>& ips) {
  std::lock_guard lock(mutex_);
  allowed_[key].insert(ips.begin(), ips.end());
  return "";
}

// A set is not atomic, so every line is built from checked values: the key is 32
// decoded bytes in hex and the address is made here from the subnet and a number.
std::string UapiBackend::add_peer(const PeerKey& key, const std::string& address) {
  return set("set=1\npublic_key=" + key_hex(key) +
             "\nreplace_allowed_ips=true\nallowed_ip=" + address + "\n\n");
}

// The reply ends with "errno=N" and a blank line (N is negative on failure).
std::string UapiBackend::set(const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "uapi socket";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof(addr.sun_path)) {
    close(fd);
    return "uapi path too long";
  }
  std::copy(path_.begin(), path_.end(), addr.sun_path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return "uapi unreachable";
  }
  std::string reply;
  char buffer[512];
  while (!reply.ends_with("\n\n")) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply.find("errno=0\n") != std::string::npos ? "" : "uapi: " + reply;
}

std::string Router::route(const std::vector<std::string>& ips) const {
  for (const std::string& ip : ips) {
    std::vector<std::string> args = {"ip", "route", "replace", ip + "/32", "via", via_};
    if (!table_.empty()) {
      args.push_back("table");
      args.push_back(table_);
    }
    if (run_program(args) != 0) return "route " + ip + " failed";
  }
  return "";
}

// Anything but a public address outside the tunnel's subnet would let one client
// re-route the relay's private side or another client's tunnel address.
bool routable_game_address(const Node& node, const std::string& text) {
  auto address = parse_dotted(text);
  auto subnet = parse_dotted(node.subnet + ".0");
  if (!address || !is_public_ipv4(*address)) return false;
  const RouteEntry tunnel{subnet.value_or(0), 24};
  return !subnet || !prefix_covers(tunnel, *address);
}

void reply_error(httplib::Response& res, int status, const std::string& error,
                 const std::string& message) {
  res.status = status;
  res.set_content(lab::error_body(error, message), "application/json");
}

void install_routes(httplib::Server& server, Node& node) {
  server.set_pre_routing_handler([&node](const httplib::Request& req, httplib::Response& res) {
    if (!node.token_owner(req.get_header_value("X-TK-Token"))) {
      reply_error(res, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post("/v1/peer", [&node](const httplib::Request& req, httplib::Response& res) {
    handle_peer(node, req, res);
  });
  server.Post("/v1/allow", [&node](const httplib::Request& req, httplib::Response& res) {
    handle_allow(node, req, res);
  });
  server.Get("/v1/probe", [&node](const httplib::Request&, httplib::Response& res) {
    auto ms = node.game_host.empty() ? std::nullopt : lab::ping_ms(node.game_host, 1000);
    res.set_content(to_text(Json{{"targetMs", ms ? Json(*ms) : Json(nullptr)}}),
                    "application/json");
  });
  for (const Extension& extension : node.extensions) {
    if (extension.add_routes) extension.add_routes(server, node);
  }
}

}  // namespace trelk::relay
