// The tunnel in the lab: round trips to the game host through WireGuard against
// the same links routed through the relay as a plain router, and the time of a
// bring-up from the call to the first handshake. Then the same comparison for both
// Linux drivers inside a virtual machine whose kernel has WireGuard (scripts/vm
// bench, which runs this program there with --vm); its last line is
// "tunnel: kernel=K wggo=G", the two ratios. Needs root; prints why not otherwise.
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
#include "platform/linux/wg_kernel_linux.hpp"
#include "vm/vm_net.hpp"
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

// Round trips to the game host through the tunnel and through the relay as a
// plain router, alternating; the ratio of the medians, or 0 when the tunnel failed.
double vm_ratio(const std::string& driver, const std::string& client_ns,
                const std::string& relay_ns) {
  const vm::Keys client = vm::keys(0x43), relay = vm::keys(0x52);
  vm::Driver far_driver(driver);
  if (!far_driver.api) {
    std::printf("  %s: %s\n", driver.c_str(), far_driver.api.error().c_str());
    return 0;
  }
  const WireGuardApi& far_api = far_driver.api.value();
  WgAdapter far_end = nullptr;
  vm::in_netns(relay_ns, [&] {
    far_end = vm::far_end(far_api, "tkf", relay, 51820, client, "10.9.0.2", "10.9.0.1", relay_ns);
  });
  if (!far_end) {
    std::printf("  %s: the relay's end failed (code %u)\n", driver.c_str(), far_api.last_error());
    return 0;
  }
  double ratio = 0;
  vm::in_netns(client_ns, [&] {
    vm::ClientTunnel product(driver);
    auto up = product.up(vm::client_config(client, relay, "198.18.1.2:51820", {"198.18.0.10/32"}),
                         std::chrono::seconds(30));
    if (!up || !product.tunnel.stats().handshakeAge) {
      std::printf("  %s: no tunnel: %s\n", driver.c_str(),
                  up ? "no handshake" : up.error().c_str());
      return;
    }
    const std::uint32_t game = *parse_ipv4("198.18.0.10"), plain = *parse_ipv4("198.18.0.11");
    for (int i = 0; i < 5; ++i) product.echo_ms(game), product.echo_ms(plain);
    std::vector<double> wg, routed;
    for (int i = 0; i < 200; ++i) {
      if (auto t = product.echo_ms(game)) wg.push_back(*t);
      if (auto t = product.echo_ms(plain)) routed.push_back(*t);
    }
    ratio = median(routed) > 0 ? median(wg) / median(routed) : 0;
    std::printf(
        "  %-13s through WireGuard %.3f ms, relay as plain router %.3f ms (%zu/%zu), "
        "adds %.3f ms, ratio %.3f\n",
        (driver + ":").c_str(), median(wg), median(routed), wg.size(), routed.size(),
        median(wg) - median(routed), ratio);
    product.tunnel.down();
  });
  vm::in_netns(relay_ns, [&] { far_api.close_adapter(far_end); });
  return ratio;
}

// Inside the virtual machine: client, relay and game in namespaces, no added
// delay, so the ratio shows what each driver adds to a round trip.
int vm_main() {
  if (KernelWireGuard().resolve() != 0) {
    std::puts("bench_tunnel --vm: this kernel has no WireGuard");
    return 1;
  }
  const std::string c = "tkbc", r = "tkbr", g = "tkbg";
  std::vector<std::string> lines;
  for (const auto& ns : {c, r, g}) {
    lines.push_back("ip netns add " + ns);
    lines.push_back("ip -n " + ns + " link set lo up");
  }
  for (const std::string& line :
       {"ip link add cr netns " + c + " type veth peer name rc netns " + r,
        "ip link add rg netns " + r + " type veth peer name gr netns " + g,
        "ip -n " + c + " addr add 198.18.1.1/24 dev cr",
        "ip -n " + r + " addr add 198.18.1.2/24 dev rc",
        "ip -n " + r + " addr add 198.18.2.1/24 dev rg",
        "ip -n " + g + " addr add 198.18.2.2/24 dev gr", "ip -n " + c + " link set cr up",
        "ip -n " + r + " link set rc up", "ip -n " + r + " link set rg up",
        "ip -n " + g + " link set gr up", "ip -n " + g + " addr add 198.18.0.10/32 dev lo",
        "ip -n " + g + " addr add 198.18.0.11/32 dev lo",
        "ip -n " + g + " route add default via 198.18.2.1",
        "ip -n " + r + " route add 198.18.0.0/24 via 198.18.2.2",
        "ip -n " + c + " route add 198.18.0.11/32 via 198.18.1.2",
        "ip netns exec " + r + " sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'"}) {
    lines.push_back(line);
  }
  for (const auto& line : lines) {
    if (vm::sh(line + " >/dev/null 2>&1") != 0) {
      std::printf("bench_tunnel --vm: failed: %s\n", line.c_str());
      return 1;
    }
  }
  std::puts("round trip client -> game, both drivers at both ends, emulated CPU (crypto costs");
  std::puts("more than on hardware, so compare the two drivers more than the ratios):");
  const double kernel = vm_ratio("kernel", c, r);
  const double go = vm_ratio("wireguard-go", c, r);
  for (const auto& ns : {c, r, g}) vm::sh("ip netns del " + ns);
  std::printf("tunnel: kernel=%.3f wggo=%.3f\n", kernel, go);
  return kernel > 0 && go > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--vm") return vm_main();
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

  // Both drivers in a virtual machine (minutes under an emulated CPU); its last
  // line becomes ours.
  std::puts("the kernel driver and wireguard-go in a virtual machine (scripts/vm bench):");
  std::fflush(stdout);
  const std::string vm = "BUILD_DIR=" + build + " " + source + "/scripts/vm bench 2>&1";
  std::string last;
  if (FILE* out = popen(vm.c_str(), "r")) {
    char line[1024];
    while (std::fgets(line, sizeof(line), out)) {
      std::string text(line);
      if (text.rfind("tunnel: ", 0) == 0) {
        last = text;
      } else if (text.rfind("  ", 0) == 0 || text.rfind("vm: skipped", 0) == 0 ||
                 text.rfind("round trip", 0) == 0 || text.rfind("more than", 0) == 0) {
        std::fputs(text.c_str(), stdout);
      }
    }
    pclose(out);
  }
  if (!last.empty()) std::fputs(last.c_str(), stdout);
  return status;
}
