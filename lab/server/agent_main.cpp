// trelk-lab-agent: the reference node agent of a relay.
//
//   trelk-lab-agent --listen 127.0.0.1:9000 --token-file node.token
//                   --server-public-key BASE64 --endpoint 198.18.1.2:51820
//                   [--subnet 10.77.0] [--game-host 198.18.0.10]
//                   [--uapi /var/run/wireguard/relay.sock] [--port-file FILE]
//
// Peers go to wireguard-go through its UAPI socket when --uapi is given, and are
// only recorded in memory otherwise. Every call must carry the node token in
// "X-TK-Token".
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "lab_util.hpp"
#include "net/ping.hpp"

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
// "errno=N" and a blank line. A set is not atomic, so every line is checked before
// it is sent. The relay routes and masquerades the allowed game addresses already,
// so allow only records them.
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

struct Agent {
  std::string token;
  std::string server_public_key;
  std::string endpoint;
  std::string subnet = "10.77.0";  // the client addresses are SUBNET.2 … SUBNET.254
  std::string game_host = "198.18.0.10";
  std::unique_ptr<PeerBackend> backend;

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

void reply_error(httplib::Response& res, int status, const std::string& error) {
  res.status = status;
  res.set_content(error_body(error), "application/json");
}

std::optional<std::vector<std::uint8_t>> public_key_of(const Json& body) {
  auto it = body.find("publicKey");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  auto key = base64_decode(it->get<std::string>());
  if (!key || key->size() != 32) return std::nullopt;
  return key;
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
    auto ips_it = body->find("ips");
    if (ips_it == body->end() || !ips_it->is_array()) return reply_error(res, 400, "bad_ips");
    std::vector<std::string> ips;
    for (const Json& ip : *ips_it) {
      if (!ip.is_string() || !parse_ipv4(ip.get<std::string>())) {
        return reply_error(res, 400, "bad_ips");
      }
      ips.push_back(ip.get<std::string>());
    }
    if (auto why = agent.backend->allow(*key, ips); !why.empty()) {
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
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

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

  std::string host;
  int port = 0;
  if (!split_host_port(option(options, "listen").value_or("127.0.0.1:0"), host, port)) {
    std::cerr << "trelk-lab-agent: bad --listen\n";
    return 2;
  }
  httplib::Server svr;
  svr.set_tcp_nodelay(true);  // no 40 ms wait for the body behind the head
  install_routes(svr, agent);
  int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::cerr << "trelk-lab-agent: cannot listen\n";
    return 2;
  }
  std::thread listener([&svr] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (auto file = option(options, "port-file"))
    write_text_file_atomic(*file, std::to_string(bound) + "\n");
  std::cout << "trelk-lab-agent: listening on " << bound << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  svr.stop();
  // Joining would wait out every client's keep-alive; nothing is left to save.
  std::cout.flush();
  std::_Exit(0);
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
