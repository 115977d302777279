// The tunnel in the lab: round trips to the game host through WireGuard against
// the same links routed through the relay as a plain router, and the time of a
// bring-up from the call to the first handshake. Needs root; prints why not
// otherwise.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/ping.hpp"
#include "platform/linux/fd_linux.hpp"
#include "platform/linux/net_linux.hpp"
#include "platform/linux/tunnel_linux.hpp"
#include "wg/tunnel.hpp"

namespace {

using namespace trelk;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string folder_of(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// One echo, timed here: the echo's own round trip is in whole milliseconds.
std::optional<double> echo_ms(LinuxNet& net, std::uint32_t to) {
  EchoRequest request{to, 0, 0, std::vector<std::uint8_t>(32, 0x67), 1000};
  const auto start = Clock::now();
  auto reply = net.echo(request);
  if (!reply || !reply->success) return std::nullopt;
  return ms_since(start);
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::puts("bench_tunnel: skipped (needs root for the lab's namespaces)");
    return 0;
  }
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return 1;
  const std::string build = folder_of(folder_of(self));
  const std::string source = TRELK_SOURCE_DIR;
  const std::string prefix = "tkb" + std::to_string(getpid() % 10000000);
  const std::string lab =
      "TRELK_LAB_PREFIX=" + prefix + " TRELK_BUILD_DIR=" + build + " " + source + "/lab/lab";
  if (std::system((lab + " up >/dev/null").c_str()) != 0) {
    std::puts("bench_tunnel: skipped (lab/lab up failed; see scripts/deps/tunnel.apt)");
    std::system((lab + " down >/dev/null 2>&1").c_str());
    return 0;
  }
  std::map<std::string, std::string> env;
  std::ifstream file("/run/trelk-lab/" + prefix + "/lab.env");
  for (std::string line; std::getline(file, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }

  int status = 0;
  // Still one thread: the whole process moves into the client namespace, and back
  // before the lab is taken down.
  Fd home(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  {
    Fd ns(open(("/var/run/netns/" + env["CLIENT_NS"]).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.valid() || setns(ns.get(), CLONE_NEWNET) != 0) status = 1;
  }
  if (status == 0) {
    LinuxNet net;
    LinuxRoutes routes;
    LinuxDriver driver(build);
    WireGuardLoader loader(driver);
    TunnelManager tunnel(
        routes, net, [&] { return loader.get(); },
        [] {
          return std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
              .count();
        });
    const std::uint32_t game = *parse_ipv4(env["GAME_HOST"]);
    const std::uint32_t plain = *parse_ipv4(env["GAME_VIA_RELAY"]);
    // The first packets pay for ARP across the delayed links.
    for (int i = 0; i < 3; ++i) echo_ms(net, plain), echo_ms(net, game);

    const TunnelConfig config{env["CLIENT_PRIVATE_KEY"], env["TUNNEL_ADDRESS"],
                              env["TUNNEL_GATEWAY"],     env["RELAY_PUBLIC_KEY"],
                              env["RELAY_ENDPOINT"],     {env["GAME_HOST"] + "/32"}};
    const auto start = Clock::now();
    auto up = tunnel.up(config);
    const double call_ms = ms_since(start);
    while (up && !tunnel.stats().handshakeAge && ms_since(start) < 5000) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double handshake_ms = ms_since(start);
    if (!up) {
      std::printf("bench_tunnel: bring-up failed: %s\n", up.error().c_str());
      status = 1;
    } else {
      std::printf("tunnel_up_local: %.1f ms to return, %.1f ms to the first handshake\n", call_ms,
                  handshake_ms);
      for (int i = 0; i < 3; ++i) echo_ms(net, game);
      std::vector<double> wg, routed;
      int lost = 0;
      for (int i = 0; i < 100; ++i) {
        // Alternate, so both paths see the same moments of the machine's load.
        if (auto t = echo_ms(net, game))
          wg.push_back(*t);
        else
          ++lost;
        if (auto t = echo_ms(net, plain))
          routed.push_back(*t);
        else
          ++lost;
      }
      const double ratio = median(wg) / median(routed);
      std::printf("round trip to the game host, median of %zu/%zu:\n", wg.size(), routed.size());
      std::printf("  through WireGuard       %.2f ms\n", median(wg));
      std::printf("  relay as plain router   %.2f ms\n", median(routed));
      std::printf("  ratio %.3f (overhead %.1f%%, goal within 3%%)%s\n", ratio, (ratio - 1) * 100,
                  lost ? " with losses" : "");
      tunnel.down();
    }
  }
  if (!home.valid() || setns(home.get(), CLONE_NEWNET) != 0) status = 1;
  std::system((lab + " down >/dev/null").c_str());
  return status;
}
