#include "relay/dual_path.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "platform/datagram_port.hpp"
#include "wg/addressing.hpp"
#include "wg/path_wire.hpp"

namespace trelk::relay {
namespace {

using Clock = std::chrono::steady_clock;
// A return address that has sent no hello for this long is forgotten.
constexpr auto kReturnLife = std::chrono::seconds(5);
// A forwarder that has heard nothing from its client for this long closes.
constexpr auto kForwarderIdle = std::chrono::seconds(30);

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in socket_address(UdpAddress a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = a.address;
  s.sin_port = htons(a.port);
  return s;
}

// A UDP socket bound to `bind_to` (port 0: the system's choice); -1 on failure.
int udp_socket(UdpAddress bind_to) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int buffer = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  auto address = socket_address(bind_to);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

void send_to(int fd, std::span<const std::uint8_t> bytes, UdpAddress to) {
  auto address = socket_address(to);
  sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
         sizeof(address));
}

struct Datagram {
  std::size_t size = 0;
  UdpAddress from;
};

std::optional<Datagram> receive(int fd, std::vector<std::uint8_t>& buffer) {
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  const ssize_t n = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &length);
  if (n < 0) return std::nullopt;
  return Datagram{static_cast<std::size_t>(n), {from.sin_addr.s_addr, ntohs(from.sin_port)}};
}

PathToken random_token() {
  std::random_device source;
  PathToken token;
  for (auto& b : token) b = static_cast<std::uint8_t>(source());
  return token;
}

// A loop on two sockets in a thread of its own, stopped and joined on
// destruction. `step` gets the socket index (0 or 1) with a datagram, and nothing
// after each wait; it returns false to end the loop.
class Loop {
 public:
  ~Loop() { stop(); }
  template <typename Step>
  void start(int a, int b, Step step) {
    thread_ = std::thread([this, a, b, step]() mutable {
      while (!stop_) {
        pollfd polls[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        const int n = poll(polls, 2, 100);
        bool go_on = true;
        for (int i = 0; i < 2 && n > 0 && go_on; ++i) {
          if (polls[i].revents & POLLIN) go_on = step(i);
        }
        if (go_on) go_on = step(-1);
        if (!go_on) break;
      }
      done_ = true;
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }

 private:
  std::atomic<bool> stop_{false}, done_{false};
  std::thread thread_;
};

// One dual-path client's merger on the primary relay.
class Merger {
 public:
  Merger(int public_fd, int wireguard_fd, UdpAddress wireguard, const PathToken& token)
      : public_(public_fd),
        wireguard_fd_(wireguard_fd),
        wireguard_(wireguard),
        token_(token),
        port_(port_of(public_fd)) {
    loop_.start(public_fd, wireguard_fd, [this](int which) { return step(which); });
  }
  std::uint16_t port() const { return port_; }
  const PathToken& token() const { return token_; }

 private:
  bool step(int which) {
    if (which == 0) from_paths();
    if (which == 1) from_wireguard();
    return true;
  }

  bool live(UdpAddress a, Clock::time_point now) const {
    auto it = returns_.find(key(a));
    return it != returns_.end() && now - it->second < kReturnLife;
  }
  static std::uint64_t key(UdpAddress a) { return (std::uint64_t{a.address} << 16) | a.port; }

  void from_paths() {
    auto got = receive(public_.get(), buffer_);
    if (!got) return;
    const std::span<const std::uint8_t> bytes(buffer_.data(), got->size);
    const auto now = Clock::now();
    if (auto token = read_path_hello(bytes)) {
      if (token == token_) returns_[key(got->from)] = now;
      return;
    }
    // Only a proven path is heard; the one loopback socket is what WireGuard
    // sees, whichever path a copy took.
    if (!live(got->from, now) || !window_.admit(bytes)) return;
    send_to(wireguard_fd_.get(), bytes, wireguard_);
  }

  void from_wireguard() {
    auto got = receive(wireguard_fd_.get(), buffer_);
    if (!got || got->from != wireguard_) return;
    const std::span<const std::uint8_t> bytes(buffer_.data(), got->size);
    const auto now = Clock::now();
    for (auto it = returns_.begin(); it != returns_.end();) {
      if (now - it->second >= kReturnLife) {
        it = returns_.erase(it);
        continue;
      }
      send_to(public_.get(), bytes,
              {static_cast<std::uint32_t>(it->first >> 16),
               static_cast<std::uint16_t>(it->first & 0xffff)});
      ++it;
    }
  }

  Socket public_;
  Socket wireguard_fd_;
  UdpAddress wireguard_;
  PathToken token_;
  std::uint16_t port_;
  std::map<std::uint64_t, Clock::time_point> returns_;  // touched by the loop only
  DedupeWindow window_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
  Loop loop_;  // last: stopped before the rest goes
};

// A backup relay's forwarder between one client and a primary's merger.
class Forwarder {
 public:
  Forwarder(int client_fd, int primary_fd, UdpAddress primary, const PathToken& token)
      : client_side_(client_fd),
        primary_side_(primary_fd),
        primary_(primary),
        token_(token),
        port_(port_of(client_fd)),
        last_heard_(Clock::now()) {
    loop_.start(client_fd, primary_fd, [this](int which) { return step(which); });
  }
  std::uint16_t port() const { return port_; }
  bool closed() const { return loop_.done(); }

 private:
  bool step(int which) {
    const auto now = Clock::now();
    if (which == 0) {
      auto got = receive(client_side_.get(), buffer_);
      if (!got) return true;
      const std::span<const std::uint8_t> bytes(buffer_.data(), got->size);
      if (auto token = read_path_hello(bytes)) {
        if (token != token_) return true;
        client_ = got->from;
        last_heard_ = now;
      } else if (!client_ || *client_ != got->from) {
        return true;
      }
      send_to(primary_side_.get(), bytes, primary_);
    } else if (which == 1) {
      auto got = receive(primary_side_.get(), buffer_);
      if (got && got->from == primary_ && client_ && now - last_heard_ < kReturnLife) {
        send_to(client_side_.get(), std::span(buffer_.data(), got->size), *client_);
      }
    }
    return now - last_heard_ < kForwarderIdle;
  }

  Socket client_side_;
  Socket primary_side_;
  UdpAddress primary_;
  PathToken token_;
  std::uint16_t port_;
  std::optional<UdpAddress> client_;  // the address that sent the latest valid hello
  Clock::time_point last_heard_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
  Loop loop_;
};

struct DualPathState {
  std::mutex mutex;
  std::set<std::uint32_t> fleet;
  std::map<PeerKey, std::unique_ptr<Merger>> mergers;
  std::map<std::pair<std::uint64_t, PathToken>, std::unique_ptr<Forwarder>> forwarders;
};

DualPathState& state() {
  static DualPathState s;
  return s;
}

constexpr std::uint32_t kLoopback = 0x0100007f;  // 127.0.0.1 in network order

// A socket on the relay's own endpoint address, which the client was told, so that
// every answer leaves from that address whichever interface it takes (a relay
// reaching its fleet over a link of its own would otherwise answer from that
// link's address, which no one knows). Any address when that one is not on this
// host (a relay behind a NAT). `port` when it is free, else any.
int public_socket(const std::string& endpoint, std::uint16_t port = 0) {
  auto parsed = parse_endpoint(endpoint);
  const std::uint32_t address = parsed ? parsed->address : 0;
  for (std::uint32_t on : {address, 0u}) {
    if (port != 0) {
      if (const int fd = udp_socket({on, port}); fd >= 0) return fd;
    }
    if (const int fd = udp_socket({on, 0}); fd >= 0) return fd;
  }
  return -1;
}

std::unique_ptr<Merger> open_merger(const Node& node, std::uint16_t port, const PathToken& token) {
  auto endpoint = parse_endpoint(node.endpoint);
  if (!endpoint) return nullptr;
  const int public_fd = public_socket(node.endpoint, port);
  const int wireguard_fd = udp_socket({kLoopback, 0});
  if (public_fd < 0 || wireguard_fd < 0) {
    if (public_fd >= 0) close(public_fd);
    if (wireguard_fd >= 0) close(wireguard_fd);
    return nullptr;
  }
  return std::make_unique<Merger>(public_fd, wireguard_fd, UdpAddress{kLoopback, endpoint->port},
                                  token);
}

std::string read_dual(const Json& request, PeerRecord& draft) {
  auto it = request.find("dual");
  if (it == request.end() || it->is_null()) {
    draft.data.erase("dual");
    return "";
  }
  if (!it->is_boolean()) return "bad_dual";
  if (it->get<bool>()) {
    // A peer asking again keeps its merger's port and token (peer_ready).
    if (!draft.data.contains("dual")) draft.data["dual"] = true;
  } else {
    draft.data.erase("dual");
  }
  return "";
}

std::string peer_ready(Node& node, const PeerKey& key, const PeerRecord& record, Json* reply) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!record.data.contains("dual")) {
    s.mergers.erase(key);
    return "";
  }
  // The port and token of before, across a restart of the relay: its clients'
  // duplicators go on sending there and proving themselves with that token.
  const Json& stored = record.data.at("dual");
  std::uint16_t port = 0;
  PathToken token = random_token();
  if (stored.is_object()) {
    port = stored.value("port", std::uint16_t{0});
    if (auto kept = parse_path_token(stored.value("token", ""))) token = *kept;
  }
  auto& merger = s.mergers[key];
  if (!merger) merger = open_merger(node, port, token);
  if (!merger) {
    s.mergers.erase(key);
    return "merger not opened";
  }
  const Json now{{"port", merger->port()}, {"token", format_path_token(merger->token())}};
  if (stored != now) {
    PeerRecord kept = record;
    kept.data["dual"] = now;
    if (node.store) {
      if (auto why = node.store(key, kept); !why.empty()) return why;
    }
    node.peers[key] = kept;
  }
  if (reply) {
    (*reply)["mergerPort"] = merger->port();
    (*reply)["pathToken"] = format_path_token(merger->token());
  }
  return "";
}

// {"to": "ADDR:PORT", "pathToken": HEX}; false when either is missing or wrong.
bool read_forward_request(const Json& body, Endpoint& to, PathToken& token) {
  auto to_it = body.find("to");
  auto token_it = body.find("pathToken");
  if (to_it == body.end() || !to_it->is_string() || token_it == body.end() ||
      !token_it->is_string()) {
    return false;
  }
  auto endpoint = parse_endpoint(to_it->get<std::string>());
  auto parsed = parse_path_token(token_it->get<std::string>());
  if (!endpoint || endpoint->port == 0 || !parsed) return false;
  to = *endpoint;
  token = *parsed;
  return true;
}

void add_forward_route(httplib::Server& server, Node& node) {
  server.Post("/v1/forward", [&node](const httplib::Request& req, httplib::Response& res) {
    auto body = parse_json(req.body);
    if (!body || !body->is_object()) return reply_error(res, 400, "bad_request");
    Endpoint to{};
    PathToken token{};
    if (!read_forward_request(*body, to, token)) return reply_error(res, 400, "bad_request");
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Only a primary of this fleet: anything else would make this relay send a
    // stream wherever a caller pointed it.
    if (!s.fleet.contains(to.address)) return reply_error(res, 403, "not_in_fleet");
    std::erase_if(s.forwarders, [](const auto& entry) { return entry.second->closed(); });
    const std::uint64_t target = (std::uint64_t{to.address} << 16) | to.port;
    auto& forwarder = s.forwarders[{target, token}];
    if (!forwarder) {
      const int client_fd = public_socket(node.endpoint);
      const int primary_fd = udp_socket({0, 0});
      if (client_fd < 0 || primary_fd < 0) {
        if (client_fd >= 0) close(client_fd);
        if (primary_fd >= 0) close(primary_fd);
        s.forwarders.erase({target, token});
        return reply_error(res, 500, "forward_failed");
      }
      forwarder = std::make_unique<Forwarder>(client_fd, primary_fd,
                                              UdpAddress{to.address, to.port}, token);
    }
    // The address as well: a client reaches this relay's API through the cloud,
    // so the API's address says nothing about where the datagrams go.
    Json reply{{"port", forwarder->port()}};
    if (parse_endpoint(node.endpoint)) {
      const std::string host = node.endpoint.substr(0, node.endpoint.rfind(':'));
      reply["endpoint"] = host + ":" + std::to_string(forwarder->port());
    }
    res.set_content(to_text(reply), "application/json");
  });
}

}  // namespace

bool set_dual_path_fleet(const std::string& addresses) {
  std::set<std::uint32_t> fleet;
  std::size_t start = 0;
  while (start < addresses.size()) {
    const std::size_t comma = std::min(addresses.find(',', start), addresses.size());
    auto address = parse_dotted(std::string_view(addresses).substr(start, comma - start));
    if (!address) return false;
    fleet.insert(*address);
    start = comma + 1;
  }
  std::lock_guard lock(state().mutex);
  state().fleet = std::move(fleet);
  return true;
}

Extension dual_path_extension() {
  Extension extension;
  extension.name = "dual";
  extension.add_routes = add_forward_route;
  extension.read_peer_request = read_dual;
  extension.peer_ready = peer_ready;
  return extension;
}

}  // namespace trelk::relay
