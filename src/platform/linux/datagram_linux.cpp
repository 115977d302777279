#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/datagram_port.hpp"
#include "platform/linux/fd_linux.hpp"

namespace trelk {

namespace {

// Room for a burst of game packets while the loop is descheduled.
constexpr int kSocketBuffer = 1 << 20;

std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

class LinuxDatagramPair final : public DatagramPair {
 public:
  LinuxDatagramPair(Fd local, Fd upstream)
      : local_(std::move(local)), upstream_(std::move(upstream)) {}

  std::uint16_t local_port() const override { return bound_port(local_.get()); }
  std::uint16_t upstream_port() const override { return bound_port(upstream_.get()); }

  std::optional<ReceivedDatagram> receive(std::span<std::uint8_t> buffer, int timeout_ms) override {
    pollfd polls[2] = {{local_.get(), POLLIN, 0}, {upstream_.get(), POLLIN, 0}};
    if (poll(polls, 2, timeout_ms) <= 0) return std::nullopt;
    // The sockets take turns, so that neither direction starves the other.
    for (int k = 0; k < 2; ++k) {
      const int i = (next_ + k) % 2;
      if (!(polls[i].revents & POLLIN)) continue;
      next_ = (i + 1) % 2;
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      const ssize_t n = recvfrom(polls[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 0) continue;
      return ReceivedDatagram{i == 0 ? DatagramSocket::Local : DatagramSocket::Upstream,
                              static_cast<std::size_t>(n),
                              {from.sin_addr.s_addr, ntohs(from.sin_port)}};
    }
    return std::nullopt;
  }

  void send(DatagramSocket socket, std::span<const std::uint8_t> bytes, UdpAddress to) override {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = to.address;
    address.sin_port = htons(to.port);
    const int fd = socket == DatagramSocket::Local ? local_.get() : upstream_.get();
    sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
           sizeof(address));
  }

 private:
  Fd local_;
  Fd upstream_;
  int next_ = 0;
};

Result<Fd> udp_socket(std::uint32_t bind_address) {
  Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Result<Fd>::failure(message_of({"socket", std::uint32_t(errno)}));
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    setsockopt(fd.get(), SOL_SOCKET, option, &kSocketBuffer, sizeof(kSocketBuffer));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = bind_address;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return Result<Fd>::failure(message_of({"bind", std::uint32_t(errno)}));
  }
  return fd;
}

}  // namespace

namespace {

class LinuxDatagramPort final : public DatagramPort {
 public:
  Result<std::unique_ptr<DatagramPair>> open_pair() override {
    using R = Result<std::unique_ptr<DatagramPair>>;
    auto local = udp_socket(htonl(INADDR_LOOPBACK));
    if (!local) return R::failure_of(local);
    auto upstream = udp_socket(htonl(INADDR_ANY));
    if (!upstream) return R::failure_of(upstream);
    return R(std::unique_ptr<DatagramPair>(std::make_unique<LinuxDatagramPair>(
        std::move(local).value(), std::move(upstream).value())));
  }

  bool raise_thread_priority() override {
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    return setpriority(PRIO_PROCESS, tid, -10) == 0;
  }
};

}  // namespace

std::unique_ptr<DatagramPort> make_datagram_port() {
  return std::make_unique<LinuxDatagramPort>();
}

}  // namespace trelk
