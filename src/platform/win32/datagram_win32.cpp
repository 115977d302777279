/*
 * Winsock adapter for the duplicator's UDP sockets. open_pair makes two non-blocking IPv4 sockets,
 * one bound to loopback and one to any address, each on a port the OS picks. WinDatagramPair owns
 * both and serves them together: receive polls both and takes one ready datagram, alternating
 * between them, and send writes to whichever socket the caller names. Winsock is started once per
 * process, before the first pair is opened.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include "platform/datagram_port.hpp"

namespace trelk {

namespace {

// 1 MiB, asked for both the receive and the send buffer of each socket.
constexpr int kSocketBuffer = 1 << 20;

bool winsock_ready() {
  // A function-local static, so WSAStartup runs at most once and from one thread; a failure is
  // remembered and never retried.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Sole owner of one SOCKET, closed on destruction. Ownership moves only by construction, since
// move assignment is deleted.
class Socket {
 public:
  explicit Socket(SOCKET s = INVALID_SOCKET) : s_(s) {}
  Socket(Socket&& other) noexcept : s_(other.s_) { other.s_ = INVALID_SOCKET; }
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_;
};

// The port in host order, e.g. the one the OS chose for a bind to port 0; 0 when getsockname
// fails.
std::uint16_t bound_port(SOCKET s) {
  sockaddr_in address{};
  int length = sizeof(address);
  if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

class WinDatagramPair final : public DatagramPair {
 public:
  WinDatagramPair(Socket local, Socket upstream)
      : local_(std::move(local)), upstream_(std::move(upstream)) {}

  std::uint16_t local_port() const override { return bound_port(local_.get()); }
  std::uint16_t upstream_port() const override { return bound_port(upstream_.get()); }

  // Nothing on a poll time-out or error, or when every ready socket fails to read. The socket
  // checked first alternates: after a local datagram, upstream is tried first next time, so a busy
  // socket cannot starve the other.
  std::optional<ReceivedDatagram> receive(std::span<std::uint8_t> buffer, int timeout_ms) override {
    WSAPOLLFD polls[2] = {{local_.get(), POLLRDNORM, 0}, {upstream_.get(), POLLRDNORM, 0}};
    if (WSAPoll(polls, 2, timeout_ms) <= 0) return std::nullopt;
    for (int k = 0; k < 2; ++k) {
      const int i = (next_ + k) % 2;
      if (!(polls[i].revents & POLLRDNORM)) continue;
      next_ = (i + 1) % 2;
      sockaddr_in from{};
      int length = sizeof(from);
      const int n =
          recvfrom(polls[i].fd, reinterpret_cast<char*>(buffer.data()),
                   static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&from), &length);
      // A datagram longer than the buffer still counts, cut (WSAEMSGSIZE).
      if (n < 0 && WSAGetLastError() != WSAEMSGSIZE) continue;
      // A cut datagram reports the full buffer size. The sender's address stays in network order,
      // while its port is converted to host order.
      return ReceivedDatagram{i == 0 ? DatagramSocket::Local : DatagramSocket::Upstream,
                              n < 0 ? buffer.size() : static_cast<std::size_t>(n),
                              {from.sin_addr.s_addr, ntohs(from.sin_port)}};
    }
    return std::nullopt;
  }

  void send(DatagramSocket socket, std::span<const std::uint8_t> bytes, UdpAddress to) override {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = to.address;
    address.sin_port = htons(to.port);
    // `to.address` is taken as network order and `to.port` as host order.
    const SOCKET s = socket == DatagramSocket::Local ? local_.get() : upstream_.get();
    sendto(s, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
           reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }

 private:
  Socket local_;
  Socket upstream_;
  // Index of the socket receive tries first: 0 local, 1 upstream.
  int next_ = 0;
};

// The port is 0, so the OS picks one. A failure message names the failed step and the WSA error
// code.
Result<Socket> udp_socket(std::uint32_t bind_address) {
  auto fail = [](const char* step) {
    return Result<Socket>::failure(
        message_of({step, static_cast<std::uint32_t>(WSAGetLastError())}));
  };
  Socket s(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
  if (!s.valid()) return fail("socket");
  // A size the stack refuses leaves its default in place.
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    setsockopt(s.get(), SOL_SOCKET, option, reinterpret_cast<const char*>(&kSocketBuffer),
               sizeof(kSocketBuffer));
  }
  // Without this, an ICMP "port unreachable" for one path makes the next receive
  // on the socket fail with WSAECONNRESET, whichever path the datagram came from.
  BOOL off = FALSE;
  DWORD returned = 0;
  WSAIoctl(s.get(), SIO_UDP_CONNRESET, &off, sizeof(off), nullptr, 0, &returned, nullptr, nullptr);
  // Non-blocking, so a recvfrom after WSAPoll cannot hang.
  u_long non_blocking = 1;
  ioctlsocket(s.get(), FIONBIO, &non_blocking);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = bind_address;
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return fail("bind");
  }
  return Result<Socket>(std::move(s));
}

}  // namespace

namespace {

class WinDatagramPort final : public DatagramPort {
 public:
  Result<std::unique_ptr<DatagramPair>> open_pair() override {
    using R = Result<std::unique_ptr<DatagramPair>>;
    if (!winsock_ready()) return R::failure(message_of({"WSAStartup", 0}));
    // Loopback only, so only this machine can reach the local side. If the upstream socket fails,
    // the local one closes with `local`.
    auto local = udp_socket(htonl(INADDR_LOOPBACK));
    if (!local) return R::failure_of(local);
    auto upstream = udp_socket(htonl(INADDR_ANY));
    if (!upstream) return R::failure_of(upstream);
    return R(std::unique_ptr<DatagramPair>(
        std::make_unique<WinDatagramPair>(std::move(local).value(), std::move(upstream).value())));
  }

  // Raises only the calling thread, not the process; true when Windows accepted it.
  bool raise_thread_priority() override {
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST) != 0;
  }
};

}  // namespace

std::unique_ptr<DatagramPort> make_datagram_port() {
  return std::make_unique<WinDatagramPort>();
}

}  // namespace trelk
