#pragma once
// A one-shot HTTP listener on 127.0.0.1, for the browser's sign-in call-back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace trelk {

class LoopbackConnection {
 public:
  virtual ~LoopbackConnection() = default;  // closes the connection

  // One blocking read of up to `max_bytes`, waiting at most `timeout_ms`. Nothing
  // on a failure or time-out; empty text when the peer closed at once.
  virtual std::optional<std::string> read_once(std::size_t max_bytes, std::uint32_t timeout_ms) = 0;

  // Writes all of `bytes`; false when the peer went away. Blocking.
  virtual bool write_all(std::string_view bytes) = 0;
};

class LoopbackListener {
 public:
  virtual ~LoopbackListener() = default;  // closes the listener

  // The port the system chose.
  virtual std::uint16_t port() const = 0;

  // A waiting connection, or nothing at once when none is waiting (the listener is
  // non-blocking) or the accept failed. The connection is in blocking mode.
  virtual std::unique_ptr<LoopbackConnection> try_accept() = 0;
};

class LoopbackPort {
 public:
  virtual ~LoopbackPort() = default;

  // A TCP listener on 127.0.0.1 with a port chosen by the system (backlog 128),
  // non-blocking for accepts. Any thread. Fails with an error text.
  virtual Result<std::unique_ptr<LoopbackListener>> listen_loopback() = 0;
};

}  // namespace trelk
