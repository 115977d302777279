// The tunnel for real: a lab of network namespaces (lab/lab) with a wireguard-go
// relay, and the tunnel operations carried out inside the lab's client namespace
// by tunnel_lab_driver, which answers them as the service does. One lab serves
// every case; the cases run in order and each leaves the tunnel down.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/json.hpp"
#include "linux/netns_fixture.hpp"

namespace trelk {
namespace {

using testing_ns::capture;
using testing_ns::sh;

// The operations' process in the client namespace, spoken to one line at a time.
class Driver {
 public:
  bool start(const std::string& ns) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      execlp("ip", "ip", "netns", "exec", ns.c_str(), TRELK_LAB_DRIVER, nullptr);
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    return in_ && out_;
  }

  Json call(const Json& request) {
    std::fprintf(in_, "%s\n", to_text(request).c_str());
    std::fflush(in_);
    char line[65536];
    if (!std::fgets(line, sizeof(line), out_)) return Json(nullptr);
    auto reply = parse_json(line);
    return reply ? *reply : Json(nullptr);
  }

  // SIGTERM, as systemd stops the service; true when it exited cleanly.
  bool stop() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    in_ = out_ = nullptr;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  ~Driver() { stop(); }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

bool socket_answers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class TunnelLab : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    why_not_ = testing_ns::netns_unavailable();
    for (const char* tool : {"wireguard-go", "wg", "nft", "ping"}) {
      if (why_not_.empty() && sh(std::string("command -v ") + tool + " >/dev/null 2>&1") != 0) {
        why_not_ = std::string(tool) + " is not installed (scripts/deps/tunnel.apt)";
      }
    }
    if (why_not_.empty() && socket_answers("/var/run/wireguard/trelk.sock")) {
      why_not_ = "a tunnel named trelk is already up on this machine";
    }
    if (!why_not_.empty()) return;
    // A driver that died must fail the cases, not end this process on a write.
    signal(SIGPIPE, SIG_IGN);
    remove_labs_of_dead_runs();

    prefix_ = "tkt" + std::to_string(getpid() % 10000000);
    lab_ = "TRELK_LAB_PREFIX=" + prefix_ +
           " TRELK_BUILD_DIR=" TRELK_BUILD_DIR " " TRELK_SOURCE_DIR "/lab/lab";
    auto up = capture(lab_ + " up 2>&1");
    if (up.status != 0) {
      why_not_ = "lab/lab up failed: " + up.out;
      failed_ = true;
      return;
    }
    std::ifstream env("/run/trelk-lab/" + prefix_ + "/lab.env");
    std::string line;
    while (std::getline(env, line)) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    client_ = env_["CLIENT_NS"];
    driver_ = new Driver;
    if (!driver_->start(client_)) {
      why_not_ = "the tunnel driver did not start";
      failed_ = true;
    }
  }

  // Labs named after a test process that no longer runs were left by a crash.
  static void remove_labs_of_dead_runs() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/run/trelk-lab", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("tkt", 0) != 0 || name.size() == 3) continue;
      if (std::filesystem::exists("/proc/" + name.substr(3))) continue;
      sh("TRELK_LAB_PREFIX=" + name + " " TRELK_SOURCE_DIR "/lab/lab down >/dev/null 2>&1");
    }
  }

  static void TearDownTestSuite() {
    delete driver_;
    driver_ = nullptr;
    if (!lab_.empty()) sh(lab_ + " down >/dev/null 2>&1");
  }

  void SetUp() override {
    if (failed_) FAIL() << why_not_;
    if (!why_not_.empty()) GTEST_SKIP() << why_not_;
  }

  static Json config(std::vector<std::string> prefixes = {"198.18.0.0/28"}) {
    return Json{
        {"privateKey", env_["CLIENT_PRIVATE_KEY"]}, {"address", env_["TUNNEL_ADDRESS"]},
        {"gateway", env_["TUNNEL_GATEWAY"]},        {"serverPublicKey", env_["RELAY_PUBLIC_KEY"]},
        {"endpoint", env_["RELAY_ENDPOINT"]},       {"prefixes", prefixes}};
  }

  static Json up(const Json& cfg) {
    return driver_->call(Json{{"op", "tunnel_up"}, {"config", cfg}});
  }
  static Json stats() { return driver_->call(Json{{"op", "tunnel_stats"}})["stats"]; }

  static std::string in_client(const std::string& command) {
    return capture("ip netns exec " + client_ + " " + command + " 2>&1").out;
  }
  static bool pings(const std::string& address) {
    return eventually([&] {
      return sh("ip netns exec " + client_ + " ping -n -c1 -W1 " + address + " >/dev/null 2>&1") ==
             0;
    });
  }
  static std::string route_to(const std::string& address) {
    return in_client("ip route get " + address);
  }
  static bool tunnel_gone() {
    return sh("ip -n " + client_ + " link show trelk >/dev/null 2>&1") != 0 &&
           in_client("ip route show 198.18.3.2/32").empty() &&
           !socket_answers("/var/run/wireguard/trelk.sock");
  }

  static inline std::string why_not_;
  static inline bool failed_ = false;
  static inline std::string prefix_, lab_, client_;
  static inline std::map<std::string, std::string> env_;
  static inline Driver* driver_ = nullptr;
};

TEST_F(TunnelLab, UpCarriesPacketsThroughTheTunnel) {
  ASSERT_EQ(to_text(up(config())), R"({"ok":true})");

  EXPECT_TRUE(pings(env_["TUNNEL_GATEWAY"])) << "the relay's in-tunnel gateway";
  EXPECT_NE(route_to(env_["TUNNEL_GATEWAY"]).find("dev trelk"), std::string::npos);
  EXPECT_NE(route_to(env_["GAME_HOST"]).find("dev trelk"), std::string::npos);
  EXPECT_NE(route_to("198.18.3.2").find("via 10.0.1.1 dev eth0"), std::string::npos)
      << "the relay endpoint stays on the physical network: " << route_to("198.18.3.2");
  EXPECT_TRUE(pings(env_["GAME_HOST"])) << "the game host through the relay";

  const std::string link = in_client("ip -o link show trelk");
  EXPECT_NE(link.find("mtu 1420"), std::string::npos) << link;
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;
  EXPECT_NE(in_client("ip -o addr show dev trelk").find("10.7.0.2/32"), std::string::npos);
  const std::string routes = in_client("ip route show dev trelk");
  EXPECT_NE(routes.find("198.18.0.0/28 proto static scope link metric 5"), std::string::npos)
      << routes;

  Json first = stats();
  EXPECT_EQ(first["up"], true);
  EXPECT_EQ(first["gateway"], env_["TUNNEL_GATEWAY"]);
  ASSERT_TRUE(first["handshakeAge"].is_number()) << first;
  EXPECT_LE(first["handshakeAge"].get<std::int64_t>(), 5);
  EXPECT_GT(first["rxBytes"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(pings(env_["GAME_HOST"]));
  Json second = stats();
  EXPECT_GT(second["rxBytes"].get<std::uint64_t>(), first["rxBytes"].get<std::uint64_t>());
  EXPECT_GT(second["txBytes"].get<std::uint64_t>(), first["txBytes"].get<std::uint64_t>());
}

TEST_F(TunnelLab, AddTakesALearnedAddressIntoTheTunnel) {
  ASSERT_EQ(stats()["up"], true) << "runs after the bring-up";
  EXPECT_NE(route_to(env_["GAME_EXTRA"]).find("dev eth0"), std::string::npos);
  Json added = driver_->call(
      Json{{"op", "tunnel_add"}, {"ips", {env_["GAME_EXTRA"], "10.0.1.1", env_["GAME_HOST"]}}});
  EXPECT_EQ(to_text(added), R"({"added":[")" + env_["GAME_EXTRA"] + R"("],"ok":true})");
  EXPECT_NE(route_to(env_["GAME_EXTRA"]).find("dev trelk"), std::string::npos);
  EXPECT_TRUE(pings(env_["GAME_EXTRA"]));
  const std::string peer = capture("ip netns exec " + client_ + " wg show trelk allowed-ips").out;
  EXPECT_NE(peer.find(env_["GAME_EXTRA"] + "/32"), std::string::npos) << peer;
}

TEST_F(TunnelLab, DownRemovesTheInterfaceAndItsRoutes) {
  EXPECT_EQ(to_text(driver_->call(Json{{"op", "tunnel_down"}})), R"({"ok":true})");
  EXPECT_TRUE(tunnel_gone());
  EXPECT_NE(route_to(env_["GAME_HOST"]).find("dev eth0"), std::string::npos);
  EXPECT_EQ(to_text(stats()),
            R"({"gateway":null,"handshakeAge":null,"rxBytes":0,"txBytes":0,"up":false})");
}

TEST_F(TunnelLab, ARefusedRouteRollsTheBringUpBack) {
  // A prefix with host bits set: the kernel refuses the route (EINVAL).
  Json reply = up(config({"198.18.0.0/28", "1.2.3.4/24"}));
  EXPECT_EQ(to_text(reply),
            R"x({"error":"Не удалось добавить маршрут 1.2.3.4/24 (код 22)","ok":false})x");
  EXPECT_TRUE(tunnel_gone());
}

TEST_F(TunnelLab, StoppingTheServiceTearsTheTunnelDown) {
  ASSERT_EQ(to_text(up(config())), R"({"ok":true})");
  ASSERT_TRUE(pings(env_["TUNNEL_GATEWAY"]));
  EXPECT_TRUE(driver_->stop());
  EXPECT_TRUE(tunnel_gone());
}

}  // namespace
}  // namespace trelk
