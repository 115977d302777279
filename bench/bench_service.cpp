// Round trip of "ping" through service_call and the real pipe server, against a
// bare Unix-socket server that answers the same bytes with no protocol work (one
// thread per connection too), in the same run; then 100 clients at once.
// Goal: the ping round trip within 2x of the bare one; all 100 clients answered.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/fd_linux.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/pipe_linux.hpp"
#include "service/protocol.hpp"
#include "service/server.hpp"

namespace trelk {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kRequest = "{\"op\":\"ping\"}\n";
const std::string kReply = "{\"ok\":true,\"version\":\"0.1.0\"}\n";

sockaddr_un address_of(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  return a;
}

std::string read_line(int fd) {
  std::string line;
  char buffer[512];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return line;
    line.append(buffer, static_cast<std::size_t>(n));
    if (line.find('\n') != std::string::npos) return line;
  }
}

// Accepts, reads one line, writes the reply bytes, closes: the floor for one
// exchange over a Unix socket with a thread per connection.
class BareServer {
 public:
  explicit BareServer(const std::string& path) : path_(path) {
    ::unlink(path.c_str());
    fd_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto a = address_of(path);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        ::listen(fd_.get(), SOMAXCONN) != 0) {
      std::perror("bare server");
      std::exit(1);
    }
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        std::thread([client] {
          read_line(client);
          ::send(client, kReply.data(), kReply.size(), MSG_NOSIGNAL);
          ::close(client);
        }).detach();
      }
    });
  }
  ~BareServer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  Fd fd_;
  std::thread thread_;
};

bool bare_exchange(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = address_of(path);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
  ::send(fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  return read_line(fd.get()) == kReply;
}

template <typename F>
double mean_us(int rounds, F exchange) {
  for (int i = 0; i < rounds / 10; ++i) exchange();  // warm up
  auto begin = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!exchange()) {
      std::fprintf(stderr, "exchange failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / rounds;
}

}  // namespace
}  // namespace trelk

int main(int argc, char** argv) {
  using namespace trelk;
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3000;
  char templ[] = "/tmp/trelk-bench-XXXXXX";
  if (!::mkdtemp(templ)) return 1;
  const std::string dir = templ;

  LinuxPipe pipe(dir + "/svc.sock");
  LinuxShell shell;
  ServiceOps ops = not_built_ops();
  ServiceContext context{pipe, shell, ops};
  auto listener = pipe.listen();
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().c_str());
    return 1;
  }
  PipeServer server(std::move(listener).value(), context);
  BareServer bare(dir + "/bare.sock");

  // Interleaved halves, so machine noise lands on both sides alike.
  double service_us = 0, bare_us = 0;
  for (int half = 0; half < 2; ++half) {
    service_us += mean_us(rounds / 2,
                          [&] {
                            auto reply = service_call(pipe, Json{{"op", "ping"}});
                            return reply && (*reply)["version"] == "0.1.0";
                          }) /
                  2;
    bare_us += mean_us(rounds / 2, [&] { return bare_exchange(dir + "/bare.sock"); }) / 2;
  }
  std::printf("ping via service_call: %8.1f us per round trip (%d rounds)\n", service_us, rounds);
  std::printf("bare Unix-socket echo: %8.1f us per round trip\n", bare_us);
  std::printf("ratio: %.2fx (goal: within 2x)\n", service_us / bare_us);

  constexpr int kClients = 100;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  auto begin = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto reply = service_call(pipe, Json{{"op", "ping"}});
      if (reply && (*reply)["ok"] == true) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  std::printf("%d concurrent clients: %d answered, %d dropped, %.1f ms\n", kClients,
              answered.load(), kClients - answered.load(), ms);

  server.stop();
  std::system(("rm -rf " + dir).c_str());
  return answered.load() == kClients ? 0 : 1;
}
