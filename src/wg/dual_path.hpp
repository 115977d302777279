#pragma once
// Dual path on the client: every datagram the tunnel's WireGuard sends goes to two
// relays at once (the primary's merger and the backup's forwarder), and of each
// data message coming back only the first copy reaches WireGuard.
//
// Why not let WireGuard take both copies: its replay window would drop the
// second, but only after decrypting it, and WireGuardNT logs a line for each.
// Why WireGuard talks to a loopback socket here rather than to the relays: it
// moves its peer's endpoint to the source of the latest packet, so answers from
// two addresses would make it flap between the paths; from this one socket the
// endpoint never moves.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "platform/datagram_port.hpp"
#include "service/ops.hpp"
#include "wg/path_wire.hpp"

namespace trelk {

// What a duplicator did, for the lab and the benchmark.
struct DuplicatorCounts {
  std::uint64_t sent = 0;        // datagrams from WireGuard, each sent on every path
  std::uint64_t delivered = 0;   // datagrams handed to WireGuard
  std::uint64_t duplicates = 0;  // later copies dropped
  std::uint64_t strangers = 0;   // datagrams from neither path, dropped
};

// The duplicator: its own thread at raised priority between a loopback socket
// (WireGuard's endpoint) and an upstream socket towards the paths.
class Duplicator {
 public:
  // Opens the sockets and starts the thread. `paths`: one or two relay addresses.
  static Result<std::unique_ptr<Duplicator>> start(DatagramPort& port,
                                                   std::vector<UdpAddress> paths,
                                                   const PathToken& token);
  ~Duplicator();  // stops the thread and closes the sockets

  std::uint16_t local_port() const { return local_port_; }
  std::uint16_t upstream_port() const { return upstream_port_; }
  const std::vector<UdpAddress>& paths() const { return paths_; }
  DuplicatorCounts counts() const;

 private:
  Duplicator(DatagramPort& port, std::unique_ptr<DatagramPair> sockets,
             std::vector<UdpAddress> paths, const PathToken& token);
  void run();
  void say_hello();

  DatagramPort& port_;
  std::unique_ptr<DatagramPair> sockets_;
  std::vector<UdpAddress> paths_;
  std::vector<std::uint8_t> hello_;
  std::uint16_t local_port_ = 0;
  std::uint16_t upstream_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0}, delivered_{0}, duplicates_{0}, strangers_{0};
  std::thread thread_;
};

// The relay addresses of a tunnel configuration's optional "paths" member: none
// when it is absent; an error text when it is not one or two "A.B.C.D:PORT".
Result<std::vector<UdpAddress>> read_paths(const Json& config);

// The "pathToken" member of a configuration with paths; an error text without.
Result<PathToken> read_path_token(const Json& config);

// Wraps the tunnel's "tunnel_up" and "tunnel_down": a configuration with "paths"
// is brought up with its endpoint on a duplicator's loopback socket; one without
// them stops any duplicator. "tunnel_stats" gains "paths" and "duplicates" while
// one runs. "tunnel_paths" turns dual path on ("paths" and "pathToken") or off
// (no "paths": the endpoint goes back to the relay of the last bring-up, or to
// "endpoint" when given) under the running tunnel. The duplicator is
// process-wide, like the tunnel.
void install_dual_path_ops(ServiceOps& ops, DatagramPort& port);

}  // namespace trelk
