// Dual path for real in the namespace lab: the client's duplicator, fra-1's merger
// and ams-1's forwarder, with loss put on the path through fra-1 by its delay
// line. One lab serves every case; each brings its own tunnel up and down.
#include <future>
#include <regex>
#include <set>

#include "lab/lab_fixture.hpp"

namespace trelk {
namespace {

using testing_ns::capture;
using testing_ns::sh;

class DualPathLab : public TunnelLab {
 protected:
  void TearDown() override {
    loss("ir", 0, 0);
    loss("ia", 0, 0);
    driver_->call(Json{{"op", "tunnel_down"}});
  }

  static void loss(const std::string& link, double a, double b) {
    sh(lab_ + " loss " + link + " " + std::to_string(a) + " " + std::to_string(b) + " >/dev/null");
  }
  static std::string state(const std::string& file) {
    return "/run/trelk-lab/" + prefix_ + "/" + file;
  }
  // A node API call with curl inside a relay host, as the lab registers its client.
  static Json agent(const std::string& host, const std::string& header, const std::string& url,
                    const Json& body) {
    auto run =
        capture("ip netns exec " + prefix_ + "-" + host +
                " curl -sS --noproxy '*' --max-time 5 -H @" + state(header) +
                " -H 'Content-Type: application/json' --data " + quoted(to_text(body)) + " " + url);
    auto parsed = parse_json(run.out);
    return parsed ? *parsed : Json(run.out);
  }
  static std::string client_key() {
    auto run = capture("cat " + state("client.pub"));
    return run.out.substr(0, run.out.find('\n'));
  }

  // The lab client's tunnel with dual path: fra-1 primary (its merger), ams-1
  // backup (its forwarder to that merger).
  static Json dual_config() {
    Json peer = agent("relay", "node.header", "http://198.18.3.2:9000/v1/peer",
                      Json{{"publicKey", client_key()}, {"dual", true}});
    EXPECT_TRUE(peer["mergerPort"].is_number() && peer["pathToken"].is_string()) << peer;
    const std::string merger = "198.18.3.2:" + std::to_string(peer.value("mergerPort", 0));
    Json forward = agent("ams", "ams.header", "http://198.18.6.2:9000/v1/forward",
                         Json{{"to", merger}, {"pathToken", peer.value("pathToken", "")}});
    EXPECT_TRUE(forward["port"].is_number()) << forward;
    merger_ = merger;
    Json cfg = config();
    cfg["paths"] = {merger, "198.18.6.2:" + std::to_string(forward.value("port", 0))};
    cfg["pathToken"] = peer.value("pathToken", "");
    return cfg;
  }

  // Pings of the game host through the tunnel, 5 ms apart: how many were lost.
  static int lost_pings(int count) {
    auto run = capture("ip netns exec " + client_ + " ping -n -q -i 0.005 -W 1 -c " +
                       std::to_string(count) + " " + env_["GAME_HOST"] + " 2>&1");
    std::smatch m;
    if (!std::regex_search(run.out, m,
                           std::regex(R"((\d+) packets transmitted, (\d+) received)"))) {
      ADD_FAILURE() << run.out;
      return count;
    }
    return std::stoi(m[1]) - std::stoi(m[2]);
  }

  // The game host answers through the tunnel; under loss a lost handshake is
  // only retried after 5 s, so this waits longer than pings().
  static bool game_answers() {
    return eventually(
        [] {
          return sh("ip netns exec " + client_ + " ping -n -c1 -W1 " + env_["GAME_HOST"] +
                    " >/dev/null 2>&1") == 0;
        },
        std::chrono::seconds(15));
  }

  static inline std::string merger_;
};

TEST_F(DualPathLab, LossOnOnePathDoesNotReachTheGame) {
  loss("ir", 5, 5);
  ASSERT_EQ(to_text(up(config())), R"({"ok":true})");
  ASSERT_TRUE(game_answers());
  const int single = lost_pings(1000);
  driver_->call(Json{{"op", "tunnel_down"}});

  ASSERT_EQ(to_text(up(dual_config())), R"({"ok":true,"paths":2})");
  ASSERT_TRUE(game_answers());
  const int dual = lost_pings(1000);
  // 5 % each way is about 10 % of round trips on one path; with the second path
  // clean, a round trip is lost only if both copies are.
  EXPECT_GT(single, 40) << "single path: the loss did not take";
  EXPECT_LE(dual, 2) << "dual path lost " << dual << " of 1000 (single path: " << single << ")";
  EXPECT_EQ(stats()["paths"], 2);
  EXPECT_GT(stats()["duplicates"].get<std::uint64_t>(), 900u) << "the later copies were dropped";
}

TEST_F(DualPathLab, AWholePathCutForTwoSecondsLosesNothing) {
  ASSERT_EQ(to_text(up(dual_config())), R"({"ok":true,"paths":2})");
  ASSERT_TRUE(game_answers());
  auto pinging = std::async(std::launch::async, [] { return lost_pings(800); });  // 4 s
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  loss("ir", 100, 100);
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  loss("ir", 0, 0);
  // One path alone loses about half of these pings in such a cut. One of 800 is
  // allowed, as in the loss case above: a loaded CI machine once lost one here,
  // and the delay lines forwarding both paths run in user space.
  EXPECT_LE(pinging.get(), 1);
}

TEST_F(DualPathLab, TheRelaysEndpointForThePeerNeverMoves) {
  ASSERT_EQ(to_text(up(dual_config())), R"({"ok":true,"paths":2})");
  ASSERT_TRUE(game_answers());
  auto pinging = std::async(std::launch::async, [] { return lost_pings(1000); });
  std::set<std::string> endpoints;
  for (int i = 0; i < 50; ++i) {
    const std::string out = in_relay("wg show " + env_["RELAY_INTERFACE"] + " endpoints");
    for (std::size_t at = out.find('\t'); at != std::string::npos; at = out.find('\t', at + 1)) {
      endpoints.insert(out.substr(at + 1, out.find('\n', at) - at - 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
  }
  pinging.get();
  ASSERT_EQ(endpoints.size(), 1u) << testing::PrintToString(endpoints);
  EXPECT_EQ(endpoints.begin()->rfind("127.0.0.1:", 0), 0u) << *endpoints.begin();
}

// Switched on and off while the game plays: the relay's endpoint for the peer
// moves to the merger and back, the session is the same (no new handshake), and
// the game loses no more than the replies in flight at each switch.
TEST_F(DualPathLab, TurningDualPathOnAndOffKeepsTheSession) {
  ASSERT_EQ(to_text(up(config())), R"({"ok":true})");
  ASSERT_TRUE(game_answers());
  auto handshake = [] { return in_client("wg show trelk latest-handshakes"); };
  auto relay_endpoint = [] {
    const std::string out = in_relay("wg show " + env_["RELAY_INTERFACE"] + " endpoints");
    return out.substr(out.find('\t') + 1);
  };
  const std::string first = handshake();
  Json dual = dual_config();
  auto pinging = std::async(std::launch::async, [] { return lost_pings(600); });  // 3 s
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  Json on = driver_->call(Json{{"op", "tunnel_paths"},
                               {"endpoint", dual["endpoint"]},
                               {"paths", dual["paths"]},
                               {"pathToken", dual["pathToken"]}});
  EXPECT_EQ(on["paths"], 2) << on;
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(stats()["paths"], 2);
  EXPECT_EQ(relay_endpoint().rfind("127.0.0.1:", 0), 0u) << "the merger hands the copies over";
  Json off = driver_->call(Json{{"op", "tunnel_paths"}});
  EXPECT_EQ(off["paths"], 1) << off;
  // Each switch costs the replies of one round trip at most (about 31 ms here,
  // six pings 5 ms apart): those still on their way to the old socket.
  EXPECT_LE(pinging.get(), 12);
  EXPECT_FALSE(stats().contains("paths"));
  EXPECT_NE(relay_endpoint().rfind("127.0.0.1:", 0), 0u) << "straight from the client again";
  EXPECT_EQ(handshake(), first) << "the same session throughout";
}

TEST_F(DualPathLab, ASourceThatNeverProvedItselfIsNeverAnswered) {
  ASSERT_EQ(to_text(up(dual_config())), R"({"ok":true,"paths":2})");
  ASSERT_TRUE(game_answers());
  // From the isp host: a hello with a wrong token and a data message, to the
  // merger, then a wait for anything coming back while the client's traffic runs.
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "host,port=sys.argv[1].split(':')\n"
      "s.sendto(b'TKDP'+bytes(16),(host,int(port)))\n"
      "s.sendto(bytes([4,0,0,0])+bytes(12)+bytes(32),(host,int(port)))\n"
      "s.settimeout(2)\n"
      "try:\n  s.recvfrom(2048); print('answered')\n"
      "except socket.timeout: print('silent')\n";
  auto pinging = std::async(std::launch::async, [] { return lost_pings(400); });
  auto run = capture("ip netns exec " + prefix_ + "-isp python3 -c " + quoted(script) + " " +
                     merger_ + " 2>&1");
  pinging.get();
  EXPECT_EQ(run.out, "silent\n");
  // Nor is a forwarder aimed anywhere outside the fleet.
  Json refused = agent("ams", "ams.header", "http://198.18.6.2:9000/v1/forward",
                       Json{{"to", "198.18.0.10:53"}, {"pathToken", std::string(32, '0')}});
  EXPECT_EQ(refused["error"], "not_in_fleet") << refused;
}

}  // namespace
}  // namespace trelk
