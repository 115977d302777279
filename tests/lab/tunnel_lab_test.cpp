// The tunnel for real in the namespace lab (lab_fixture.hpp). One lab serves every
// case; the cases run in order and each leaves the tunnel down.
#include "lab/lab_fixture.hpp"

namespace trelk {
namespace {

using testing_ns::capture;
using testing_ns::sh;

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
  EXPECT_NE(routes.find("198.18.0.0/28 proto 116 scope link metric 5"), std::string::npos)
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

TEST_F(TunnelLab, SignInProbeRegisterAndBoostThroughTheLabCloud) {
  ASSERT_EQ(stats()["up"], false) << "runs with the tunnel down";

  // Sign-in: the program opens the start page in the stand-in browser, which
  // follows the cloud's redirect to the program's loopback call-back.
  Json tokens = sign_in();
  ASSERT_TRUE(tokens.contains(env_["NODE_ID"])) << tokens;

  // The agent checks the token behind the cloud's proxy.
  const Json probe_args{{"nodeId", env_["NODE_ID"]}, {"agent", env_["NODE_AGENT"]}};
  ASSERT_TRUE(invoke("set_node_tokens", Json{{"tokens", {{env_["NODE_ID"], "not-the-token"}}}}).ok);
  Invoked refused = invoke("node_probe", probe_args);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Нет доступа к узлу: войдите в аккаунт");

  ASSERT_TRUE(invoke("set_node_tokens", Json{{"tokens", tokens}}).ok);
  Invoked probe = invoke("node_probe", probe_args);
  ASSERT_TRUE(probe.ok) << probe.text;
  EXPECT_TRUE(probe.value.is_number() && probe.value.get<double>() > 0)
      << "the relay's ping to the game host: " << probe.text;

  // A fresh key registered through the proxy lands in the relay's wireguard-go.
  const std::string private_key = capture("wg genkey").out.substr(0, 44);
  const std::string public_key = capture("echo " + private_key + " | wg pubkey").out.substr(0, 44);
  Json peer = node_call("POST", "/v1/peer", Json{{"publicKey", public_key}});
  ASSERT_EQ(peer["ok"], true) << peer;
  const Json& answer = peer["value"];
  EXPECT_EQ(answer["gateway"], env_["TUNNEL_GATEWAY"]);
  EXPECT_EQ(answer["serverPublicKey"], env_["RELAY_PUBLIC_KEY"]);
  EXPECT_EQ(answer["endpoint"], env_["RELAY_ENDPOINT"]);
  ASSERT_TRUE(answer["address"].is_string()) << answer;
  const std::string address = answer["address"];
  EXPECT_NE(address, env_["TUNNEL_ADDRESS"].substr(0, env_["TUNNEL_ADDRESS"].find('/')) + "/32")
      << "the lab client holds that one";
  const std::string relay_peers = in_relay("wg show " + env_["RELAY_INTERFACE"] + " allowed-ips");
  EXPECT_NE(relay_peers.find(public_key + "\t" + address), std::string::npos) << relay_peers;
  // Registering again keeps the address.
  Json again = node_call("POST", "/v1/peer", Json{{"publicKey", public_key}});
  EXPECT_EQ(again["value"]["address"], address) << again;

  // The tunnel built from the answer carries the game traffic.
  Json cfg{{"privateKey", private_key},      {"address", address},
           {"gateway", answer["gateway"]},   {"serverPublicKey", answer["serverPublicKey"]},
           {"endpoint", answer["endpoint"]}, {"prefixes", answer["groups"]["lab"]}};
  ASSERT_EQ(to_text(up(cfg)), R"({"ok":true})");
  EXPECT_NE(route_to(env_["GAME_HOST"]).find("dev trelk"), std::string::npos);
  EXPECT_TRUE(pings(env_["GAME_HOST"])) << "the game host through the relay";
  const std::string handshakes =
      in_relay("wg show " + env_["RELAY_INTERFACE"] + " latest-handshakes");
  EXPECT_EQ(handshakes.find(public_key + "\t0"), std::string::npos) << handshakes;

  // Allowed addresses are routed on the relay for tunnel traffic; anything but a
  // public address outside the tunnel's subnet is refused and routes nothing.
  const std::string table = "table " + env_["RELAY_ROUTE_TABLE"];
  Json allowed = node_call("POST", "/v1/allow",
                           Json{{"publicKey", public_key}, {"ips", {env_["GAME_EXTRA"]}}});
  EXPECT_EQ(allowed["ok"], true) << allowed;
  EXPECT_NE(in_relay("ip route show " + table).find(env_["GAME_EXTRA"] + " via"),
            std::string::npos);
  for (const char* ip : {"10.7.0.2", "127.0.0.1", "224.0.0.1", "198.18.0.30/32", "1.2.3"}) {
    SCOPED_TRACE(ip);
    Json bad = node_call("POST", "/v1/allow", Json{{"publicKey", public_key}, {"ips", {ip}}});
    EXPECT_EQ(to_text(bad), R"x({"error":"Узел отказал (400)","ok":false})x");
  }
  const std::string routes = in_relay("ip route show " + table);
  EXPECT_EQ(routes.find('\n'), routes.size() - 1) << "only the one allowed address: " << routes;

  EXPECT_EQ(to_text(driver_->call(Json{{"op", "tunnel_down"}})), R"({"ok":true})");
  EXPECT_TRUE(tunnel_gone());
}

// The product's own path: the real service in the client host, the commands and
// the self-test from the same build, nothing fed by hand.
TEST_F(TunnelLab, ConnectSelfTestAndDisconnectThroughTheRealService) {
  ASSERT_TRUE(sign_in().contains(env_["NODE_ID"]));
  ASSERT_TRUE(service_up());
  ServiceDown stop_service;

  const Json connect = connect_args();
  Invoked connected = invoke("tunnel_connect", connect);
  ASSERT_TRUE(connected.ok) << connected.text;
  EXPECT_EQ(connected.value, Json({{"paths", 1}}));
  EXPECT_NE(route_to(env_["GAME_HOST"]).find("dev trelk"), std::string::npos);
  EXPECT_TRUE(pings(env_["GAME_HOST"]));
  Json handshake;
  EXPECT_TRUE(eventually([&] {
    Invoked s = invoke("tunnel_stats", Json::object());
    handshake = s.value;
    return s.ok && s.value["handshakeAge"].is_number();
  })) << handshake;
  const std::string run = "ip netns exec " + client_ + " env";
  std::string command = run;
  for (const auto& word : client_env()) command += " " + quoted(word);
  command += " APPDATA=" + quoted(data_.path().string()) +
             " TMPDIR=" + quoted(data_.path().string()) +
             " " TRELK_EXE " --tunnel-test 2>/dev/null";
  auto self_test = capture(command);
  EXPECT_EQ(self_test.status, 0);
  std::ifstream report(data_.path() / "trelk-tunnel-test.txt");
  const std::string written((std::istreambuf_iterator<char>(report)), {});
  EXPECT_EQ(written, self_test.out);
  std::istringstream lines(self_test.out);
  std::vector<std::string> labels;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.rfind("OK   ", 0), 0u) << line;
    labels.push_back(line.substr(5, line.find(':') - 5));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "register", "tunnel up (service)", "ping node through tunnel", "handshake",
                        "Riot EUW routed via tunnel", "Discord voice routed via tunnel",
                        "tunnel down, adapter removed"}))
      << self_test.out;
  EXPECT_TRUE(tunnel_gone()) << "the self-test ends with the tunnel down";

  // Connected again, then disconnected: no link and no route left.
  ASSERT_TRUE(invoke("tunnel_connect", connect).ok);
  Invoked down = invoke("tunnel_disconnect", Json::object());
  EXPECT_TRUE(down.ok) << down.text;
  EXPECT_TRUE(tunnel_gone());
  EXPECT_EQ(route_to(env_["GAME_HOST"]).find("dev trelk"), std::string::npos);

  // A service stopped while connected takes its tunnel with it.
  ASSERT_TRUE(invoke("tunnel_connect", connect).ok);
  ASSERT_EQ(sh(lab_ + " service down >/dev/null 2>&1"), 0);
  EXPECT_TRUE(tunnel_gone());

  // Without the service a one-shot connect brings the tunnel up in its own
  // process, whose exit takes it down again: it must not claim success.
  Invoked alone = invoke("tunnel_connect", connect);
  EXPECT_FALSE(alone.ok);
  EXPECT_NE(alone.text.find("Служба недоступна"), std::string::npos) << alone.text;
  EXPECT_TRUE(tunnel_gone());
}

// A game in the client host sends to an address outside the node's prefixes: the
// service's monitor learns it, the tunnel takes it, and the node routes it.
TEST_F(TunnelLab, LearnsWhereAGameSendsThroughTheRealService) {
  ASSERT_TRUE(sign_in().contains(env_["NODE_ID"]));
  ASSERT_TRUE(service_up());
  ServiceDown stop_service;
  ASSERT_TRUE(invoke("tunnel_connect", connect_args()).ok);
  const std::string extra = env_["GAME_EXTRA"];
  ASSERT_NE(route_to(extra).find("dev eth0"), std::string::npos) << "outside the node's prefixes";
  // An earlier case allowed it for another key: only this run's /v1/allow counts.
  const std::string table = "table " + env_["RELAY_ROUTE_TABLE"];
  in_relay("ip route del " + extra + "/32 " + table);
  ASSERT_EQ(in_relay("ip route show " + table).find(extra + " "), std::string::npos);

  const auto game_path = data_.path() / "cs2.exe";
  std::filesystem::copy_file(TRELK_UDP_SENDER, game_path);
  test::Child game =
      test::spawn({game_path.string(), "--netns", client_, extra, "9", "3000", "100", "10"}, {});
  ASSERT_GT(game.pid, 0);

  // The first cycle starts watching the game; a later one finds its address.
  const Json node{{"nodeId", env_["NODE_ID"]}, {"agent", env_["NODE_AGENT"]}};
  Invoked learned;
  EXPECT_TRUE(eventually(
      [&] {
        learned = invoke("tunnel_learn", node);
        return !learned.ok || learned.value != Json(0);
      },
      std::chrono::seconds(10)));
  ASSERT_TRUE(learned.ok) << learned.text;
  EXPECT_EQ(learned.value, Json(1));
  EXPECT_NE(route_to(extra).find("dev trelk"), std::string::npos) << route_to(extra);
  EXPECT_NE(in_relay("ip route show " + table).find(extra + " via"), std::string::npos)
      << "the node routes what it was told through /v1/allow";
  EXPECT_TRUE(pings(extra)) << "through the relay";
  Invoked again = invoke("tunnel_learn", node);
  EXPECT_TRUE(again.ok && again.value == Json(0)) << "offered once: " << again.text;

  EXPECT_TRUE(invoke("tunnel_disconnect", Json::object()).ok);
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
