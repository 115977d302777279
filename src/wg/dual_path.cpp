#include "wg/dual_path.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "service/protocol.hpp"
#include "wg/addressing.hpp"

namespace trelk {

namespace {

bool is_loopback(std::uint32_t network_order) {
  // The first byte in memory is the first number of the dotted form.
  return reinterpret_cast<const std::uint8_t*>(&network_order)[0] == 127;
}

}  // namespace

Result<std::unique_ptr<Duplicator>> Duplicator::start(DatagramPort& port,
                                                      std::vector<UdpAddress> paths,
                                                      const PathToken& token) {
  using R = Result<std::unique_ptr<Duplicator>>;
  auto sockets = port.open_pair();
  if (!sockets) return R::failure_of(sockets);
  return R(std::unique_ptr<Duplicator>(
      new Duplicator(port, std::move(sockets).value(), std::move(paths), token)));
}

Duplicator::Duplicator(DatagramPort& port, std::unique_ptr<DatagramPair> sockets,
                       std::vector<UdpAddress> paths, const PathToken& token)
    : port_(port),
      sockets_(std::move(sockets)),
      paths_(std::move(paths)),
      hello_(path_hello(token)),
      local_port_(sockets_->local_port()),
      upstream_port_(sockets_->upstream_port()) {
  thread_ = std::thread([this] { run(); });
}

Duplicator::~Duplicator() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

DuplicatorCounts Duplicator::counts() const {
  return {sent_.load(), delivered_.load(), duplicates_.load(), strangers_.load()};
}

void Duplicator::say_hello() {
  for (const auto& path : paths_) sockets_->send(DatagramSocket::Upstream, hello_, path);
}

void Duplicator::run() {
  // One loopback hop costs microseconds on a free core and milliseconds behind a
  // busy one: this loop must not wait behind the game.
  port_.raise_thread_priority();
  using Clock = std::chrono::steady_clock;
  say_hello();
  auto last_hello = Clock::now();
  std::vector<std::uint8_t> buffer(65536);
  DedupeWindow window;
  // WireGuard's own socket: the first loopback sender, kept for the duplicator's
  // life, so that no other local program can turn the replies to itself.
  std::optional<UdpAddress> wireguard;
  while (!stop_.load(std::memory_order_relaxed)) {
    // The time-out bounds how long a stop waits and how late a hello goes.
    auto got = sockets_->receive(buffer, 50);
    // A hello before every handshake initiation: after a silence the relays may
    // have forgotten this client's addresses, and the handshake must not wait.
    const bool initiation =
        got && got->socket == DatagramSocket::Local && got->size > 0 && buffer[0] == 1;
    if (initiation || Clock::now() - last_hello >= std::chrono::seconds(1)) {
      say_hello();
      last_hello = Clock::now();
    }
    if (!got) continue;
    const std::span<const std::uint8_t> bytes(buffer.data(), got->size);
    if (got->socket == DatagramSocket::Local) {
      if (!is_loopback(got->from.address) || (wireguard && *wireguard != got->from)) {
        strangers_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      wireguard = got->from;
      for (const auto& path : paths_) sockets_->send(DatagramSocket::Upstream, bytes, path);
      sent_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (std::find(paths_.begin(), paths_.end(), got->from) == paths_.end()) {
      strangers_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (!wireguard) continue;
    if (!window.admit(bytes)) {
      duplicates_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    sockets_->send(DatagramSocket::Local, bytes, *wireguard);
    delivered_.fetch_add(1, std::memory_order_relaxed);
  }
}

Result<std::vector<UdpAddress>> read_paths(const Json& config) {
  using R = Result<std::vector<UdpAddress>>;
  std::vector<UdpAddress> paths;
  auto it = config.find("paths");
  if (it == config.end() || it->is_null()) return paths;
  if (!it->is_array() || it->empty() || it->size() > 2) {
    return R::failure("Неверный адрес узла", ErrorKind::BadInput);
  }
  for (const auto& item : *it) {
    auto endpoint = item.is_string() ? parse_endpoint(item.get<std::string>()) : std::nullopt;
    if (!endpoint || endpoint->port == 0 || is_loopback(endpoint->address)) {
      return R::failure("Неверный адрес узла", ErrorKind::BadInput);
    }
    paths.push_back({endpoint->address, endpoint->port});
  }
  return paths;
}

Result<PathToken> read_path_token(const Json& config) {
  auto it = config.find("pathToken");
  auto token = it != config.end() && it->is_string() ? parse_path_token(it->get<std::string>())
                                                     : std::nullopt;
  if (!token) return Result<PathToken>::failure("Нет ключа двойного канала", ErrorKind::BadInput);
  return *token;
}

namespace {

// The process's one duplicator, beside its one tunnel.
struct DualPathSlot {
  std::mutex mutex;
  std::unique_ptr<Duplicator> duplicator;
  // The relay's own endpoint from the last bring-up: where the tunnel's
  // endpoint goes back to when dual path is turned off.
  std::string relay_endpoint;
};

DualPathSlot& dual_path_slot() {
  static DualPathSlot slot;
  return slot;
}

std::string loopback_endpoint(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// A new duplicator for `paths` (with the request's "pathToken"), and `step` (a
// bring-up or an endpoint move) run with the endpoint on its loopback socket. The
// duplicator is kept, with the relay to go back to, only when the step succeeded:
// otherwise it goes and whatever carried the tunnel before carries it still. The
// step's reply gains "paths".
OpResult through_duplicator(DatagramPort& port, const std::vector<UdpAddress>& paths, Json request,
                            const std::string& relay,
                            const std::function<OpResult(const Json&)>& step) {
  auto token = read_path_token(request);
  if (!token) return OpResult::failure_of(token);
  auto duplicator = Duplicator::start(port, paths, token.value());
  if (!duplicator) return OpResult::failure_of(duplicator);
  request["endpoint"] = loopback_endpoint(duplicator.value()->local_port());
  auto done = step(request);
  if (!done) return done;
  std::lock_guard lock(dual_path_slot().mutex);
  dual_path_slot().duplicator = std::move(duplicator).value();
  dual_path_slot().relay_endpoint = relay;
  Json reply = done.value().is_object() ? done.value() : Json::object();
  reply["paths"] = paths.size();
  return reply;
}

}  // namespace

void install_dual_path_ops(ServiceOps& ops, DatagramPort& port) {
  // The slot's lock is never held across the tunnel's own operations: a down
  // must be able to cancel a bring-up in flight.
  ops.tunnel_up = [inner = ops.tunnel_up, &port](const Json& record) -> OpResult {
    auto paths = read_paths(record);
    if (!paths) return OpResult::failure_of(paths);
    const auto endpoint = record.find("endpoint");
    const std::string relay =
        endpoint != record.end() && endpoint->is_string() ? endpoint->get<std::string>() : "";
    if (paths.value().empty()) {
      auto up = inner(record);
      std::lock_guard lock(dual_path_slot().mutex);
      if (up) {
        dual_path_slot().duplicator.reset();
        dual_path_slot().relay_endpoint = relay;
      }
      return up;
    }
    return through_duplicator(port, paths.value(), record, relay, inner);
  };
  // Turning dual path on or off while boosted moves the endpoint only: the
  // session, its keys and its routes stay, and no handshake is needed. A failure
  // leaves the tunnel on the path or paths it had.
  ops.tunnel_paths = [inner = ops.tunnel_paths, &port](const Json& request) -> OpResult {
    auto paths = read_paths(request);
    if (!paths) return OpResult::failure_of(paths);
    Json moved_request = request;
    if (request.contains("endpoint") && !request["endpoint"].is_string()) {
      return OpResult::failure(kBadConfig, ErrorKind::BadInput);
    }
    if (!request.contains("endpoint")) {
      std::lock_guard lock(dual_path_slot().mutex);
      if (dual_path_slot().relay_endpoint.empty()) return OpResult::failure("Туннель не поднят");
      moved_request["endpoint"] = dual_path_slot().relay_endpoint;
    }
    if (paths.value().empty()) {
      auto moved = inner(moved_request);
      if (moved) {
        std::lock_guard lock(dual_path_slot().mutex);
        dual_path_slot().duplicator.reset();
      }
      return moved;
    }
    const std::string relay = moved_request["endpoint"].get<std::string>();
    return through_duplicator(port, paths.value(), moved_request, relay, inner);
  };
  ops.tunnel_down = [inner = ops.tunnel_down]() -> OpResult {
    auto down = inner();
    std::lock_guard lock(dual_path_slot().mutex);
    dual_path_slot().duplicator.reset();
    return down;
  };
  ops.tunnel_stats = [inner = ops.tunnel_stats]() -> OpResult {
    auto reply = inner();
    std::lock_guard lock(dual_path_slot().mutex);
    const auto& duplicator = dual_path_slot().duplicator;
    if (!reply || !duplicator || !reply.value().contains("stats")) return reply;
    const auto counts = duplicator->counts();
    Json stats = reply.value();
    stats["stats"]["paths"] = duplicator->paths().size();
    stats["stats"]["duplicates"] = counts.duplicates;
    return OpResult(stats);
  };
}

}  // namespace trelk
