#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/cloud_win32.hpp"

namespace trelk {

namespace {

// The static caches the single WSAStartup result, so a failed start is not retried on later calls.
bool winsock_started() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

class ScopedSocket {
 public:
  explicit ScopedSocket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  ScopedSocket(const ScopedSocket&) = delete;
  ScopedSocket& operator=(const ScopedSocket&) = delete;
  ~ScopedSocket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }
  // Gives up ownership without closing the socket; listen_loopback uses it to hand the socket to
  // SocketListener.
  SOCKET release() {
    SOCKET s = s_;
    s_ = INVALID_SOCKET;
    return s;
  }

 private:
  SOCKET s_;
};

class SocketConnection final : public LoopbackConnection {
 public:
  explicit SocketConnection(SOCKET s) : s_(s) {}

  // A timeout or error gives nullopt, and a peer's orderly close gives an empty string. A
  // timeout_ms of 0 waits without limit. For example, max_bytes 4096 with 300 bytes received
  // yields a 300-byte string.
  std::optional<std::string> read_once(std::size_t max_bytes, std::uint32_t timeout_ms) override {
    DWORD timeout = timeout_ms;
    setsockopt(s_.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
               sizeof(timeout));
    std::string buffer(max_bytes, '\0');
    int n = recv(s_.get(), buffer.data(), static_cast<int>(buffer.size()), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  bool write_all(std::string_view bytes) override {
    // send may accept only part of the bytes, so this loops on the rest; on failure the remainder
    // stays unsent.
    while (!bytes.empty()) {
      int n = send(s_.get(), bytes.data(), static_cast<int>(bytes.size()), 0);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  ScopedSocket s_;
};

class SocketListener final : public LoopbackListener {
 public:
  SocketListener(SOCKET s, std::uint16_t port) : s_(s), port_(port) {}
  std::uint16_t port() const override { return port_; }

  std::unique_ptr<LoopbackConnection> try_accept() override {
    // With no pending client the non-blocking accept fails, and that is reported the same way as
    // any other failure, as nullptr.
    SOCKET conn = accept(s_.get(), nullptr, nullptr);
    if (conn == INVALID_SOCKET) return nullptr;
    // An accepted socket inherits the listener's non-blocking mode on Windows.
    u_long blocking = 0;
    ioctlsocket(conn, FIONBIO, &blocking);
    return std::make_unique<SocketConnection>(conn);
  }

 private:
  ScopedSocket s_;
  std::uint16_t port_;
};

class SocketLoopback final : public LoopbackPort {
 public:
  Result<std::unique_ptr<LoopbackListener>> listen_loopback() override {
    using R = Result<std::unique_ptr<LoopbackListener>>;
    auto fail = [](const char* step) {
      return R::failure(message_of({step, static_cast<std::uint32_t>(WSAGetLastError())}));
    };
    if (!winsock_started()) return fail("WSAStartup");
    ScopedSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s.valid()) return fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reads back.
    addr.sin_port = 0;
    if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind");
    if (listen(s.get(), 128) != 0) return fail("listen");
    int len = sizeof(addr);
    if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return fail("getsockname");
    }
    u_long non_blocking = 1;
    if (ioctlsocket(s.get(), FIONBIO, &non_blocking) != 0) return fail("ioctlsocket");
    return std::unique_ptr<LoopbackListener>(
        std::make_unique<SocketListener>(s.release(), ntohs(addr.sin_port)));
  }
};

}  // namespace

std::unique_ptr<LoopbackPort> make_win32_loopback() {
  return std::make_unique<SocketLoopback>();
}

}  // namespace trelk
