// trelk-lab-agent: the reference node agent of a relay.
//
//   trelk-lab-agent --listen 127.0.0.1:9000 --token-file node.token
//                   --server-public-key BASE64 --endpoint 198.18.1.2:51820
//                   [--subnet 10.77.0] [--game-host 198.18.0.10]
//                   [--uapi /var/run/wireguard/relay.sock]
//                   [--route-via GATEWAY [--route-table N]] [--port-file FILE]
//
// Peers go to wireguard-go through its UAPI socket when --uapi is given, and are
// only recorded in memory otherwise. With --route-via, every address a client
// allows gets a /32 route through GATEWAY (in table N, default main), added by
// "ip route replace" run with an argument vector. Every call must carry the node
// token in "X-TK-Token".

// GCC 12 at -O3 reports a read past the end (-Wstringop-overread) in the memcmp
// it inlines for comparing std::vector<std::uint8_t> keys of the maps below; both
// sizes are checked before that call, so it cannot happen. Silenced for this file
// only, before the headers the warning points into.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "lab_util.hpp"
#include "wg/addressing.hpp"

extern char** environ;

namespace trelk::lab {
namespace {

// What the agent needs from the relay's WireGuard device.
class PeerBackend {
 public:
  virtual ~PeerBackend() = default;
  // Adds the peer (or replaces its allowed address). Empty on success, else why.
  virtual std::string add_peer(const std::vector<std::uint8_t>& public_key,
                               const std::string& address) = 0;
  // Records addresses the client sends game traffic to. Empty on success.
  virtual std::string allow(const std::vector<std::uint8_t>& public_key,
                            const std::vector<std::string>& ips) = 0;
};

class MemoryBackend : public PeerBackend {
 public:
  std::string add_peer(const std::vector<std::uint8_t>& key, const std::string& address) override {
    std::lock_guard lock(mutex_);
    peers_[key] = address;
    return "";
  }
  std::string allow(const std::vector<std::uint8_t>& key,
                    const std::vector<std::string>& ips) override {
    std::lock_guard lock(mutex_);
    allowed_[key].insert(ips.begin(), ips.end());
    return "";
  }

 protected:
  std::mutex mutex_;
  std::map<std::vector<std::uint8_t>, std::string> peers_;
  std::map<std::vector<std::uint8_t>, std::set<std::string>> allowed_;
};

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// wireguard-go's UAPI: one "set=1" request per change; the reply ends with
// "errno=N" and a blank line (N is negative on failure). A set is not atomic, so
// every line is built from checked values: the key is 32 decoded bytes in hex and
// the address is made here from the subnet and a number.
class UapiBackend final : public MemoryBackend {
 public:
  explicit UapiBackend(std::string socket_path) : path_(std::move(socket_path)) {}

  std::string add_peer(const std::vector<std::uint8_t>& key, const std::string& address) override {
    std::string why = exchange("set=1\npublic_key=" + to_hex(key) +
                               "\nreplace_allowed_ips=true\nallowed_ip=" + address + "\n\n");
    if (!why.empty()) return why;
    return MemoryBackend::add_peer(key, address);
  }

 private:
  std::string exchange(const std::string& request) {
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
  std::string path_;
};

// Routes allowed game addresses on the relay through a gateway, one /32 each, with
// "ip route replace" (so a repeated allow is harmless) run without a shell.
class Router {
 public:
  Router(std::string via, std::string table) : via_(std::move(via)), table_(std::move(table)) {}

  // Empty on success, else which address failed.
  std::string route(const std::vector<std::string>& ips) const {
    for (const std::string& ip : ips) {
      std::vector<std::string> args = {"ip", "route", "replace", ip + "/32", "via", via_};
      if (!table_.empty()) {
        args.push_back("table");
        args.push_back(table_);
      }
      if (run(args) != 0) return "route " + ip + " failed";
    }
    return "";
  }

 private:
  static int run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string via_;
  std::string table_;
};

struct Agent {
  std::string token;
  std::string server_public_key;
  std::string endpoint;
  std::string subnet = "10.77.0";  // the client addresses are SUBNET.2 … SUBNET.254
  std::string game_host = "198.18.0.10";
  std::unique_ptr<PeerBackend> backend;
  std::unique_ptr<Router> router;  // none: allowed addresses are only recorded

  std::mutex mutex;
  std::map<std::vector<std::uint8_t>, int> hosts;  // public key -> last octet
  int next_host = 2;
};

// The lab game host, the two addresses the self-test checks (Riot EUW and Discord
// voice) and a few ranges of each service, as routes only.
Json groups_for(const Agent& agent) {
  return Json{{"riot", {agent.game_host + "/32", "104.160.128.0/19", "185.40.64.0/22"}},
              {"discord", {"66.22.196.0/22", "66.22.192.0/18"}},
              {"valve", {"155.133.224.0/19", "162.254.192.0/21"}},
              {"lab", {agent.game_host + "/32"}}};
}

// A game address a client may have routed: a public unicast IPv4 address outside
// the tunnel's own subnet. Anything else would let one client re-route the relay's
// private side or another client's tunnel address.
bool routable_game_address(const Agent& agent, const std::string& text) {
  auto address = parse_dotted(text);
  auto subnet = parse_dotted(agent.subnet + ".0");
  if (!address || !is_public_ipv4(*address)) return false;
  const RouteEntry tunnel{subnet.value_or(0), 24};
  return !subnet || !prefix_covers(tunnel, *address);
}

void reply_error(httplib::Response& res, int status, const std::string& error,
                 const std::string& message = "") {
  res.status = status;
  res.set_content(error_body(error, message), "application/json");
}

std::optional<std::vector<std::uint8_t>> public_key_of(const Json& body) {
  auto it = body.find("publicKey");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  auto key = decode_key(it->get<std::string>());
  if (!key) return std::nullopt;
  return std::vector<std::uint8_t>(key->begin(), key->end());
}

void install_routes(httplib::Server& svr, Agent& agent) {
  svr.set_pre_routing_handler([&agent](const httplib::Request& req, httplib::Response& res) {
    if (!same_secret(req.get_header_value("X-TK-Token"), agent.token)) {
      reply_error(res, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr.Post("/v1/peer", [&agent](const httplib::Request& req, httplib::Response& res) {
    auto body = parse_json(req.body);
    auto key = body && body->is_object() ? public_key_of(*body) : std::nullopt;
    if (!key) return reply_error(res, 400, "bad_public_key");
    int host = 0;
    {
      std::lock_guard lock(agent.mutex);
      auto it = agent.hosts.find(*key);
      if (it != agent.hosts.end()) {
        host = it->second;
      } else if (agent.next_host <= 254) {
        host = agent.next_host++;
        agent.hosts[*key] = host;
      }
    }
    if (host == 0) return reply_error(res, 503, "no_free_address");
    std::string address = agent.subnet + "." + std::to_string(host);
    if (auto why = agent.backend->add_peer(*key, address + "/32"); !why.empty()) {
      std::cerr << "trelk-lab-agent: " << why << "\n";
      return reply_error(res, 500, "peer_failed");
    }
    res.set_content(to_text(Json{{"address", address + "/32"},
                                 {"gateway", agent.subnet + ".1"},
                                 {"serverPublicKey", agent.server_public_key},
                                 {"endpoint", agent.endpoint},
                                 {"groups", groups_for(agent)}}),
                    "application/json");
  });

  svr.Post("/v1/allow", [&agent](const httplib::Request& req, httplib::Response& res) {
    auto body = parse_json(req.body);
    auto key = body && body->is_object() ? public_key_of(*body) : std::nullopt;
    if (!key) return reply_error(res, 400, "bad_public_key");
    // Only a registered peer may have addresses routed: the WireGuard back end
    // would otherwise create a peer for any key it is given.
    {
      std::lock_guard lock(agent.mutex);
      if (!agent.hosts.contains(*key)) {
        return reply_error(res, 404, "unknown_peer", "Ключ не зарегистрирован на узле");
      }
    }
    auto ips_it = body->find("ips");
    if (ips_it == body->end() || !ips_it->is_array()) return reply_error(res, 400, "bad_ips");
    std::vector<std::string> ips;
    for (const Json& ip : *ips_it) {
      if (!ip.is_string() || !routable_game_address(agent, ip.get<std::string>())) {
        return reply_error(res, 400, "bad_ips");
      }
      ips.push_back(ip.get<std::string>());
    }
    std::string why = agent.backend->allow(*key, ips);
    if (why.empty() && agent.router) why = agent.router->route(ips);
    if (!why.empty()) {
      std::cerr << "trelk-lab-agent: " << why << "\n";
      return reply_error(res, 500, "allow_failed");
    }
    res.set_content(to_text(Json{{"ok", true}, {"allowed", ips.size()}}), "application/json");
  });

  svr.Get("/v1/probe", [&agent](const httplib::Request&, httplib::Response& res) {
    auto ms = ping_ms(agent.game_host, 1000);
    res.set_content(to_text(Json{{"targetMs", ms ? Json(*ms) : Json(nullptr)}}),
                    "application/json");
  });
}

int run(int argc, char** argv) {
  auto options = parse_options(argc, argv, {});
  const sigset_t stop_signals = block_stop_signals();

  Agent agent;
  auto token_file = option(options, "token-file");
  auto token = token_file ? read_text_file(*token_file) : std::nullopt;
  if (!token) {
    std::cerr << "trelk-lab-agent: give --token-file FILE with the node token\n";
    return 2;
  }
  agent.token = *token;
  while (!agent.token.empty() && std::isspace(static_cast<unsigned char>(agent.token.back()))) {
    agent.token.pop_back();
  }
  if (agent.token.empty()) {
    std::cerr << "trelk-lab-agent: the token file is empty\n";
    return 2;
  }
  agent.server_public_key = option(options, "server-public-key").value_or("");
  agent.endpoint = option(options, "endpoint").value_or("");
  if (auto v = option(options, "subnet")) agent.subnet = *v;
  if (auto v = option(options, "game-host")) agent.game_host = *v;
  if (auto uapi = option(options, "uapi")) {
    agent.backend = std::make_unique<UapiBackend>(*uapi);
  } else {
    agent.backend = std::make_unique<MemoryBackend>();
  }
  if (auto via = option(options, "route-via")) {
    auto table = option(options, "route-table").value_or("");
    bool table_ok = table.find_first_not_of("0123456789") == std::string::npos &&
                    table.size() <= 9 && (table.empty() || std::stoul(table) > 0);
    if (!parse_dotted(*via) || !table_ok) {
      std::cerr << "trelk-lab-agent: bad --route-via or --route-table\n";
      return 2;
    }
    agent.router = std::make_unique<Router>(*via, table);
  }

  httplib::Server svr;
  svr.set_tcp_nodelay(true);  // no 40 ms wait for the body behind the head
  install_routes(svr, agent);
  int bound = bind_server(svr, option(options, "listen").value_or("127.0.0.1:0"));
  if (bound <= 0) {
    std::cerr << "trelk-lab-agent: cannot listen on --listen\n";
    return 2;
  }
  serve_until_stopped("trelk-lab-agent", {&svr}, {bound}, option(options, "port-file"),
                      stop_signals);
}

}  // namespace
}  // namespace trelk::lab

int main(int argc, char** argv) {
  try {
    return trelk::lab::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "trelk-lab-agent: " << e.what() << "\n";
    return 1;
  }
}
