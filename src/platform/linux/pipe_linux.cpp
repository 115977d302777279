#include "platform/linux/pipe_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/linux/fd_linux.hpp"
#include "platform/linux/linux_platform.hpp"

namespace trelk {

namespace {

using ListenResult = Result<std::unique_ptr<PipeListener>>;

ListenResult listen_error(const std::string& what, int code) {
  return ListenResult::failure(message_of({what, static_cast<std::uint32_t>(code)}));
}

using PathResult = Result<std::string>;

PathResult path_error(const char* what, int code) {
  return PathResult::failure(message_of({what, static_cast<std::uint32_t>(code)}));
}

PathResult read_link(const std::string& link) {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return path_error("Не удалось узнать программу процесса", errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      return std::string(buffer.data(), static_cast<std::size_t>(n));
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The process's start time (clock ticks since boot, the 22nd field of
// /proc/PID/stat), or nothing when it is gone. The name in field 2 may hold
// spaces and parentheses, so fields are counted after its last ')'.
std::optional<unsigned long long> start_time(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 1));
  std::string field;
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

// SO_PEERPIDFD (Linux 6.5): a pidfd of the process that made the connection.
constexpr int kSoPeerPidfd = 77;

// The executable of the process at the other end of a connected socket. The pid
// from SO_PEERCRED may have been reused by another program by the time its
// /proc entry is read: with a pidfd of the peer, the path counts only if that
// very process still exists afterwards (a live process's pid cannot be reused);
// older kernels check that the start time at the pid is the same before and
// after the read.
PathResult peer_executable(int socket) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0) {
    return path_error("Не удалось узнать процесс на другом конце", errno);
  }
  const std::string link = "/proc/" + std::to_string(peer.pid) + "/exe";
  int raw = -1;
  length = sizeof(raw);
  if (::getsockopt(socket, SOL_SOCKET, kSoPeerPidfd, &raw, &length) == 0) {
    Fd pidfd(raw);
    auto path = read_link(link);
    // Signal 0 only checks: EPERM still means the process exists.
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0 && errno != EPERM) {
      return path_error("Процесс на другом конце уже завершился", errno);
    }
    return path;
  }
  if (errno != ENOPROTOOPT && errno != EINVAL) {
    return path_error("Процесс на другом конце уже завершился", errno);
  }
  auto before = start_time(peer.pid);
  auto path = read_link(link);
  if (!before || start_time(peer.pid) != before) {
    return PathResult::failure("Процесс на другом конце сменился во время проверки");
  }
  return path;
}

// A client talks only to a server owned by root (only root may serve the system
// socket path) or running this same executable (the service started by hand or
// by the tests). Anything else squatting on the path never sees a byte.
bool trusted_server(int socket) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  if (peer.uid == 0) return true;
  auto own = read_link("/proc/self/exe");
  auto theirs = peer_executable(socket);
  return own && theirs && own.value() == theirs.value();
}

// Either end of one connection. Only the server's end (`accepted`) waits for the
// other side when it finishes; the client simply closes.
class LinuxConnection final : public PipeClient {
 public:
  LinuxConnection(Fd fd, bool accepted) : fd_(std::move(fd)), accepted_(accepted) {}
  ~LinuxConnection() override {
    if (accepted_) finish();
  }

  void set_deadline(PipeDeadline deadline) override { deadline_ = deadline; }

  std::optional<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      if (!ready(POLLIN, deadline_)) return std::nullopt;
      ssize_t n = ::recv(fd_.get(), buffer, size, MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR && errno != EAGAIN) return std::nullopt;
    }
  }

  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (!ready(POLLOUT, deadline_)) return false;
      // MSG_NOSIGNAL: a peer that went away must not kill the process with SIGPIPE.
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  Result<std::string> peer_image_path() override { return peer_executable(fd_.get()); }

  std::optional<std::uint32_t> peer_uid() override {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return std::nullopt;
    return peer.uid;
  }

  // The counterpart of FlushFileBuffers and DisconnectNamedPipe: the reply is
  // ended, then whatever the client still sends is discarded until it closes its
  // end, for a second at most. Closing earlier could fail the client's own write
  // of a request that was never read.
  void finish() override {
    if (!fd_.valid()) return;
    ::shutdown(fd_.get(), SHUT_WR);
    auto limit = std::chrono::steady_clock::now() + kFinishLimit;
    if (deadline_ && *deadline_ < limit) limit = *deadline_;
    deadline_ = limit;
    char discard[4096];
    while (read(discard, sizeof(discard)).value_or(0) > 0) {
    }
    fd_.reset();
  }

  // Drops what already arrived without waiting, so that the close does not turn
  // into a reset the client sees before the reply.
  void close_now() override {
    if (!fd_.valid()) return;
    ::shutdown(fd_.get(), SHUT_WR);
    char discard[4096];
    while (::recv(fd_.get(), discard, sizeof(discard), MSG_DONTWAIT) > 0) {
    }
    fd_.reset();
  }

 private:
  // Waits until the socket can `events` or the deadline passes (false then).
  bool ready(short events, const PipeDeadline& deadline) {
    for (;;) {
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
      }
      pollfd p{fd_.get(), events, 0};
      int rc = ::poll(&p, 1, timeout);
      if (rc > 0) return true;  // readable, writable, closed or failed: the call tells
      if (rc < 0 && errno != EINTR) return false;
    }
  }

  Fd fd_;
  bool accepted_;
  PipeDeadline deadline_;
};

class LinuxListener final : public PipeListener {
 public:
  explicit LinuxListener(Fd fd) : fd_(std::move(fd)) {}

  Accepted accept() override {
    if (stopped_) return {AcceptStatus::Stopped, nullptr};
    int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (stopped_) {
      if (client >= 0) ::close(client);
      return {AcceptStatus::Stopped, nullptr};
    }
    if (client >= 0)
      return {AcceptStatus::Accepted, std::make_unique<LinuxConnection>(Fd(client), true)};
    switch (errno) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
      case EAGAIN:
        return {AcceptStatus::RetryNow, nullptr};
      default:  // EMFILE, ENFILE, ENOBUFS, ENOMEM and anything unexpected
        return {AcceptStatus::RetryLater, nullptr};
    }
  }

  // shutdown() wakes an accept() blocked on the socket; it then fails with EINVAL.
  void interrupt() override {
    stopped_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  Fd fd_;
  std::atomic<bool> stopped_{false};
};

bool socket_address(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Non-blocking, so that a full backlog is seen as busy instead of waiting. A server
// that fails the check is unreachable: the connection closes before any write.
Connected connect_to(const sockaddr_un& address, bool verify_server) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EAGAIN) return {ConnectStatus::Busy, nullptr};
    return {};
  }
  if (verify_server && !trusted_server(fd.get())) return {};
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return {ConnectStatus::Connected, std::make_unique<LinuxConnection>(std::move(fd), false)};
}

// Mode 0666 on the socket node just bound at `path`: the desktop of any local user
// may connect; the client check decides who is served.
bool open_to_everyone(const std::string& path) {
  Fd node(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!node.valid()) return false;
  struct stat st {};
  if (::fstat(node.get(), &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode)) {
    errno = ENOTSOCK;
    return false;
  }
  // chmod has no form taking an O_PATH handle; its /proc/self/fd link names
  // exactly that node.
  const std::string self = "/proc/self/fd/" + std::to_string(node.get());
  return ::chmod(self.c_str(), 0666) == 0;
}

}  // namespace

ListenResult LinuxPipe::listen() {
  sockaddr_un address;
  if (!socket_address(path_, address)) {
    return ListenResult::failure("Недопустимый путь сокета службы: " + path_);
  }
  // lstat: a symlink planted at the path is seen as such and never followed.
  struct stat existing {};
  if (::lstat(path_.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return ListenResult::failure("По пути сокета службы лежит не сокет: " + path_);
    }
    if (connect_to(address, false).status != ConnectStatus::Unreachable) {
      return ListenResult::failure("Сокет службы уже обслуживается другим процессом: " + path_);
    }
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return listen_error("Не удалось убрать старый сокет службы " + path_, errno);
    }
  } else if (errno != ENOENT) {
    return listen_error("Не удалось проверить путь сокета службы " + path_, errno);
  }

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return listen_error("Не удалось создать сокет службы", errno);
  // bind() creates the node itself (it fails on any existing name, symlinks
  // included), with the mode the process's umask allows. The umask is not touched:
  // it is process-wide, and other threads create files meanwhile. The mode is set
  // afterwards through a handle on the node itself (O_PATH with O_NOFOLLOW), so a
  // name swapped in after the bind cannot redirect the chmod.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return listen_error("Не удалось создать сокет службы " + path_, errno);
  }
  if (!open_to_everyone(path_)) {
    int code = errno;
    ::unlink(path_.c_str());
    return listen_error("Не удалось открыть доступ к сокету службы " + path_, code);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return listen_error("Не удалось открыть сокет службы " + path_, errno);
  }
  return std::unique_ptr<PipeListener>(std::make_unique<LinuxListener>(std::move(fd)));
}

Connected LinuxPipe::connect() {
  sockaddr_un address;
  if (!socket_address(path_, address)) return {};
  return connect_to(address, true);
}

std::unique_ptr<PipePort> make_linux_pipe() {
  const char* path = std::getenv(kSocketEnv);
  return std::make_unique<LinuxPipe>(path && *path ? path : kDefaultSocketPath);
}

}  // namespace trelk
