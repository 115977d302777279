// The connect flow in the lab: `tunnel_connect` through the service, beside the
// sum of its two halves measured alone in the same run (the node's /v1/peer call
// and the service's tunnel_up), and the first handshake after connect returns.
// The service is this process's own pipe server in the lab's client namespace (a
// client only talks to a service of its own executable), running the routines
// `trelk --service` runs. Needs root; prints why not otherwise.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "api/node_access.hpp"
#include "app/app.hpp"
#include "link/connect.hpp"
#include "platform/linux/fd_linux.hpp"
#include "platform/linux/tunnel_linux.hpp"
#include "service/server.hpp"

namespace {

using namespace trelk;
using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string folder_of(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

constexpr int kRounds = 15;

// Disconnects, then waits until the link is gone and a little more, so that each
// bring-up starts from the same quiet state rather than racing the last
// wireguard-go's exit.
void settle_after(LinkDeps& deps) {
  tunnel_disconnect(deps);
  const auto start = Steady::now();
  while (if_nametoindex("trelk") != 0 && ms_since(start) < 2000) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Rounds of the three measures interleaved, so that each sees the same moments of
// the machine's load. Empty vectors when a call failed (printed).
struct Figures {
  std::vector<double> connect, handshake, peer, up;
};

Figures measure(App& app, const std::filesystem::path& folder, const std::string& agent) {
  LinkDeps deps{app.service_call, app.service_ops, *app.cloud, folder, {}, app.tunnel_owner, {}};
  Figures f;
  for (int round = 0; round <= kRounds; ++round) {
    const bool warm_up = round == 0;  // TLS session, ARP across the delayed links
    auto start = Steady::now();
    auto connected = tunnel_connect(deps, "fra-1", agent, {"lab"});
    const double connect_ms = ms_since(start);
    if (!connected) {
      std::printf("bench_connect: tunnel_connect failed: %s\n", connected.error().c_str());
      return {};
    }
    start = Steady::now();
    bool shook = false;
    while (!shook && ms_since(start) < 5000) {
      auto stats = tunnel_stats(deps);
      shook = stats && stats.value().is_object() && stats.value()["handshakeAge"].is_number();
      if (!shook) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const double handshake_ms = ms_since(start);
    settle_after(deps);

    start = Steady::now();
    auto config = peer_request(*app.cloud, folder, "fra-1", agent, {"lab"});
    const double peer_ms = ms_since(start);
    if (!config) {
      std::printf("bench_connect: peer_request failed: %s\n", config.error().c_str());
      return {};
    }
    const Json request{{"op", "tunnel_up"}, {"config", to_json(config.value())}};
    start = Steady::now();
    auto up = app.service_call(request);
    const double up_ms = ms_since(start);
    if (!up || (*up)["ok"] != true) {
      std::printf("bench_connect: tunnel_up failed: %s\n", up ? to_text(*up).c_str() : "no reply");
      return {};
    }
    settle_after(deps);
    if (warm_up) continue;
    f.connect.push_back(connect_ms);
    if (shook) f.handshake.push_back(handshake_ms);
    f.peer.push_back(peer_ms);
    f.up.push_back(up_ms);
  }
  return f;
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::puts("bench_connect: skipped (needs root for the lab's namespaces)");
    return 0;
  }
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return 1;
  const std::string build = folder_of(folder_of(self));
  const std::string prefix = "tkc" + std::to_string(getpid() % 10000000);
  const std::string lab = "TRELK_LAB_PREFIX=" + prefix + " TRELK_BUILD_DIR=" + build + " " +
                          TRELK_SOURCE_DIR + "/lab/lab";
  if (std::system((lab + " up >/dev/null").c_str()) != 0) {
    std::puts("bench_connect: skipped (lab/lab up failed; see scripts/deps/tunnel.apt)");
    std::system((lab + " down >/dev/null 2>&1").c_str());
    return 0;
  }
  const std::string state = "/run/trelk-lab/" + prefix;
  std::map<std::string, std::string> env;
  std::ifstream file(state + "/lab.env");
  for (std::string line; std::getline(file, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  std::string node_token;
  std::getline(std::ifstream(state + "/node.token"), node_token);

  // Still one thread: the whole process moves into the client namespace before the
  // pool, the service and wireguard-go start. Only the main thread goes back, to
  // take the lab down from outside it.
  int status = 0;
  Fd home(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  {
    Fd ns(open(("/var/run/netns/" + env["CLIENT_NS"]).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.valid() || setns(ns.get(), CLONE_NEWNET) != 0) status = 1;
  }
  const std::string data = state + "/bench-data";
  setenv("TRELK_SVC_SOCKET", (state + "/bench.sock").c_str(), 1);
  setenv("TRELK_API_BASE", env["API_BASE"].c_str(), 1);
  setenv("TRELK_API_BASE_ALT", env["API_BASE_ALT"].c_str(), 1);
  setenv("TRELK_CA_FILE", env["CA_FILE"].c_str(), 1);
  setenv("APPDATA", data.c_str(), 1);

  Platform platform = make_platform();
  platform.driver = std::make_unique<LinuxDriver>(build);  // wireguard.so beside trelk
  WorkerPool pool;
  App app(platform, pool);
  install_commands(app);
  ServiceContext service{*platform.pipe, *platform.shell, app.service_ops};
  std::thread([&service] { pipe_server_loop(service, std::cerr); }).detach();

  const auto started = Steady::now();
  while (status == 0 && !app.service_call(Json{{"op", "ping"}})) {
    if (ms_since(started) > 5000) status = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::filesystem::path folder = data + "/app.trelk.client";
  if (status == 0 && !set_node_tokens(folder, Json{{"fra-1", node_token}})) status = 1;

  Figures f;
  if (status == 0) f = measure(app, folder, env["NODE_AGENT"]);
  if (status != 0 || f.connect.empty()) {
    std::puts("bench_connect: failed (see above)");
    status = 1;
  } else {
    const double connect = median(f.connect), peer = median(f.peer), up = median(f.up);
    std::printf("tunnel_connect through the service, median of %d rounds:\n", kRounds);
    std::printf("  tunnel_connect             %.2f ms\n", connect);
    std::printf("  /v1/peer alone             %.2f ms\n", peer);
    std::printf("  service tunnel_up alone    %.2f ms\n", up);
    std::printf("  ratio %.3f against the sum of the halves (goal at most 1.1)\n",
                connect / (peer + up));
    std::printf("first handshake after connect returns: %.1f ms (median of %zu)\n",
                median(f.handshake), f.handshake.size());
  }
  std::fflush(stdout);
  if (!home.valid() || setns(home.get(), CLONE_NEWNET) != 0) status = 1;
  std::system((lab + " down >/dev/null").c_str());
  // The service thread is never joined: end here, as the service role does.
  std::_Exit(status);
}
