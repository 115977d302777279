#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/cloud_linux.hpp"
#include "platform/linux/fd_linux.hpp"

namespace trelk {

namespace {

class SocketConnection final : public LoopbackConnection {
 public:
  explicit SocketConnection(Fd fd) : fd_(std::move(fd)) {}

  std::optional<std::string> read_once(std::size_t max_bytes, std::uint32_t timeout_ms) override {
    // The timeout is set again on each call; 2500 ms, for instance, becomes 2 s and 500000 µs.
    // Zero sets no limit, since an SO_RCVTIMEO of zero blocks forever.
    timeval tv{static_cast<time_t>(timeout_ms / 1000),
               static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string buffer(max_bytes, '\0');
    ssize_t n;
    do {
      n = recv(fd_.get(), buffer.data(), buffer.size(), 0);
    } while (n < 0 && errno == EINTR);
    // A timeout and any other error both give nothing; a peer that closed gives an empty string,
    // as recv returns 0.
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE.
      ssize_t n = send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte send counts as failure, so the loop cannot spin without progress.
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  Fd fd_;
};

class SocketListener final : public LoopbackListener {
 public:
  SocketListener(Fd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  std::uint16_t port() const override { return port_; }

  std::unique_ptr<LoopbackConnection> try_accept() override {
    // accept4 without SOCK_NONBLOCK: the connection is blocking whatever the listener is.
    Fd conn(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The listener is non-blocking, so with no pending connection accept4 fails at once and this
    // returns null instead of waiting.
    if (!conn.valid()) return nullptr;
    return std::make_unique<SocketConnection>(std::move(conn));
  }

 private:
  Fd fd_;
  std::uint16_t port_;
};

class SocketLoopback final : public LoopbackPort {
 public:
  Result<std::unique_ptr<LoopbackListener>> listen_loopback() override {
    using R = Result<std::unique_ptr<LoopbackListener>>;
    // `fail` reads errno when it is called, so it must come straight after the failing call.
    auto fail = [](const char* step) {
      return R::failure(message_of({step, static_cast<std::uint32_t>(errno)}));
    };
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads it back into `addr`.
    addr.sin_port = 0;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind");
    if (listen(fd.get(), 128) != 0) return fail("listen");
    socklen_t len = sizeof(addr);
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return fail("getsockname");
    }
    return std::unique_ptr<LoopbackListener>(
        std::make_unique<SocketListener>(std::move(fd), ntohs(addr.sin_port)));
  }
};

}  // namespace

std::unique_ptr<LoopbackPort> make_linux_loopback() {
  return std::make_unique<SocketLoopback>();
}

}  // namespace trelk
