#pragma once
// Two UDP sockets behind one wait, for the dual-path duplicator: one on loopback
// that the tunnel's WireGuard talks to, one towards the relays.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/error.hpp"

namespace trelk {

struct UdpAddress {
  std::uint32_t address = 0;  // network order
  std::uint16_t port = 0;     // host order
  bool operator==(const UdpAddress&) const = default;
};

enum class DatagramSocket { Local, Upstream };

struct ReceivedDatagram {
  DatagramSocket socket = DatagramSocket::Local;
  std::size_t size = 0;
  UdpAddress from;
};

class DatagramPair {
 public:
  virtual ~DatagramPair() = default;  // closes both sockets

  // The ports the system chose: the local socket's on 127.0.0.1, the upstream
  // socket's on every address.
  virtual std::uint16_t local_port() const = 0;
  virtual std::uint16_t upstream_port() const = 0;

  // One datagram from either socket into `buffer`, waiting at most `timeout_ms`;
  // nothing on a time-out or a failed read. A datagram longer than the buffer is
  // cut. Called from one thread only.
  virtual std::optional<ReceivedDatagram> receive(std::span<std::uint8_t> buffer,
                                                  int timeout_ms) = 0;

  // Sends without blocking; a full buffer drops the datagram, as a busy link
  // would. Safe beside receive on the same thread.
  virtual void send(DatagramSocket socket, std::span<const std::uint8_t> bytes, UdpAddress to) = 0;
};

class DatagramPort {
 public:
  virtual ~DatagramPort() = default;

  // A local socket on 127.0.0.1 and an upstream socket on 0.0.0.0, both with
  // system-chosen ports. Any thread. Fails with an error text (and the OS code).
  virtual Result<std::unique_ptr<DatagramPair>> open_pair() = 0;

  // Raises the calling thread's scheduling priority, so that a packet loop is not
  // queued behind a busy core (Linux: nice -10 for the thread, which needs root or
  // CAP_SYS_NICE; Windows: highest). False when the system refused, and the
  // thread keeps its priority.
  virtual bool raise_thread_priority() = 0;
};

// This platform's sockets (defined by each adapter folder).
std::unique_ptr<DatagramPort> make_datagram_port();

}  // namespace trelk
