#include "platform/linux/pipe_linux.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/fd_linux.hpp"
#include "platform/linux/linux_platform.hpp"

namespace trelk {

namespace {

using ListenResult = Result<std::unique_ptr<PipeListener>>;

ListenResult listen_error(const std::string& what, int code) {
  return ListenResult::failure(message_of({what, static_cast<std::uint32_t>(code)}));
}

// Either end of one connection. Only the server's end (`accepted`) waits for the
// other side when it finishes; the client simply closes.
class LinuxConnection final : public PipeClient {
 public:
  LinuxConnection(Fd fd, bool accepted) : fd_(std::move(fd)), accepted_(accepted) {}
  ~LinuxConnection() override {
    if (accepted_) finish();
  }

  std::optional<std::size_t> read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::recv(fd_.get(), buffer, size, 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return std::nullopt;
    }
  }

  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL: a peer that went away must not kill the process with SIGPIPE.
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  Result<std::string> peer_image_path() override {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0) {
      return Result<std::string>::failure(
          message_of({"Не удалось узнать процесс клиента", static_cast<std::uint32_t>(errno)}));
    }
    std::string link = "/proc/" + std::to_string(peer.pid) + "/exe";
    std::vector<char> buffer(4096);
    for (;;) {
      ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
      if (n < 0) {
        return Result<std::string>::failure(
            message_of({"Не удалось узнать программу клиента", static_cast<std::uint32_t>(errno)}));
      }
      if (static_cast<std::size_t>(n) < buffer.size()) {
        return std::string(buffer.data(), static_cast<std::size_t>(n));
      }
      buffer.resize(buffer.size() * 2);
    }
  }

  // The counterpart of FlushFileBuffers and DisconnectNamedPipe: the reply is
  // ended, then whatever the client still sends is discarded until it closes its
  // end. Closing earlier could fail the client's own write of a request that was
  // never read (the "untrusted client" reply is sent before reading anything).
  void finish() override {
    if (!fd_.valid()) return;
    ::shutdown(fd_.get(), SHUT_WR);
    char discard[4096];
    while (read(discard, sizeof(discard)).value_or(0) > 0) {
    }
    fd_.reset();
  }

 private:
  Fd fd_;
  bool accepted_;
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

// Non-blocking, so that a full backlog is seen as busy instead of waiting.
Connected connect_to(const sockaddr_un& address) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EAGAIN) return {ConnectStatus::Busy, nullptr};
    return {};
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return {ConnectStatus::Connected, std::make_unique<LinuxConnection>(std::move(fd), false)};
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
    if (connect_to(address).status != ConnectStatus::Unreachable) {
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
  // included); the umask gives it mode 0666 from the start, so no chmod by path
  // follows that could be redirected. Clearing only execute bits is harmless to
  // files other threads might create meanwhile.
  mode_t previous = ::umask(0111);
  int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int bind_error = errno;
  ::umask(previous);
  if (rc != 0) return listen_error("Не удалось создать сокет службы " + path_, bind_error);
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return listen_error("Не удалось открыть сокет службы " + path_, errno);
  }
  return std::unique_ptr<PipeListener>(std::make_unique<LinuxListener>(std::move(fd)));
}

Connected LinuxPipe::connect() {
  sockaddr_un address;
  if (!socket_address(path_, address)) return {};
  return connect_to(address);
}

std::unique_ptr<PipePort> make_linux_pipe() {
  const char* path = std::getenv(kSocketEnv);
  return std::make_unique<LinuxPipe>(path && *path ? path : kDefaultSocketPath);
}

}  // namespace trelk
