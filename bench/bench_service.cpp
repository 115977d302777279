// Round trip of "ping" through service_call and the real pipe server, against a
// bare Unix-socket server that answers the same bytes with no protocol work (one
// thread per connection too), in the same run; then 100 clients at once; then the
// flood: the same ping while another program holds 2,000 idle connections, beside
// the ping on the quiet socket, and the real service's memory with them held.
// Goals: the ping round trip within 2x of the bare one; all 100 clients answered;
// the flooded ping's median within 1.5x of the quiet one; the service under 15 MiB.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "helpers/idle_connections_linux.hpp"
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

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

double median_us(int rounds, const std::function<bool()>& exchange) {
  std::vector<double> took;
  for (int i = 0; i < rounds; ++i) {
    auto begin = Clock::now();
    if (!exchange()) {
      std::fprintf(stderr, "exchange failed\n");
      std::exit(1);
    }
    took.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
  }
  std::nth_element(took.begin(), took.begin() + took.size() / 2, took.end());
  return took[took.size() / 2];
}

double rss_mib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return -1;
}

// The real service (trelk --service-debug on its own socket) with `count` idle
// connections held against it: its resident memory, or -1.
double service_rss_flooded(const std::string& dir, int count) {
  const std::string socket = dir + "/real.sock";
  pid_t service = ::fork();
  if (service == 0) {
    ::setenv("TRELK_SVC_SOCKET", socket.c_str(), 1);
    ::setenv("APPDATA", dir.c_str(), 1);
    ::execl(TRELK_EXE, TRELK_EXE, "--service-debug", nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 500 && ::access(socket.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  pid_t flood = test::hold_idle_connections(socket, count);
  double rss = -1;
  if (flood > 0) {
    ::usleep(300000);  // let the service see every one of them
    rss = rss_mib(service);
    end_child(flood);
  }
  end_child(service);
  return rss;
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

  // The flood: the same ping, quiet and with 2,000 idle strangers held, in
  // alternating rounds so that both see the same moments of the machine.
  constexpr int kIdle = 2000;
  auto ping = [&] {
    auto reply = service_call(pipe, Json{{"op", "ping"}});
    return reply && (*reply)["version"] == "0.1.0";
  };
  std::vector<double> quiet, flooded;
  for (int round = 0; round < 3; ++round) {
    quiet.push_back(median_us(rounds / 6, ping));
    pid_t flood = test::hold_idle_connections(dir + "/svc.sock", kIdle);
    if (flood < 0) {
      std::fprintf(stderr, "could not hold %d connections\n", kIdle);
      return 1;
    }
    flooded.push_back(median_us(rounds / 6, ping));
    end_child(flood);
  }
  std::sort(quiet.begin(), quiet.end());
  std::sort(flooded.begin(), flooded.end());
  const double ratio = flooded[1] / quiet[1];
  const double rss = service_rss_flooded(dir, kIdle);
  std::printf("ping, quiet socket:        %8.1f us median\n", quiet[1]);
  std::printf("ping, %d idle strangers: %8.1f us median (goal: within 1.5x)\n", kIdle, flooded[1]);
  std::printf("service RSS with them held: %.1f MiB (goal: at most 15)\n", rss);
  std::printf("flood: ratio=%.2f rss_mib=%.1f\n", ratio, rss);

  server.stop();
  std::system(("rm -rf " + dir).c_str());
  return answered.load() == kClients ? 0 : 1;
}
