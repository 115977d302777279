// The client end to end against the reference cloud and node agent, run as child
// processes on loopback with a CA made for the run.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "api/cloud_client.hpp"
#include "api/node_access.hpp"
#include "api/oauth.hpp"
#include "cloud_support.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/linux/cloud_linux.hpp"

extern char** environ;

namespace trelk {
namespace {

using testing_support::TempDir;

// A child process stopped with SIGTERM (and reaped) when the test ends.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// The words of a file a child writes once it listens, or empty after 10 s.
std::vector<std::string> wait_for_ports(const std::filesystem::path& file) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (!words.empty()) return words;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

class CloudReference : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path().string();
    ASSERT_EQ(std::system((std::string(TRELK_SOURCE_DIR) + "/lab/make-ca.sh '" + d + "'").c_str()),
              0);
    std::ofstream(d + "/node.token") << "node-secret-fra1\n";
    agent_ = std::make_unique<Child>(std::vector<std::string>{
        TRELK_RELAY, "agent", "--listen", "127.0.0.1:0", "--port-file", d + "/agent.port",
        "--token-file", d + "/node.token", "--server-public-key", "c2VydmVy", "--endpoint",
        "127.0.0.1:51820", "--game-host", "127.0.0.1"});
    auto agent_port = wait_for_ports(d + "/agent.port");
    ASSERT_EQ(agent_port.size(), 1u) << "the node agent did not start";
    std::ofstream(d + "/nodes.json") << R"([{"id":"fra-1","agent":"http://127.0.0.1:)"
                                     << agent_port[0] << R"(","token":"node-secret-fra1"}])";
    cloud_ = std::make_unique<Child>(std::vector<std::string>{
        TRELK_LAB_CLOUD, "--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0", "--cert",
        d + "/server.pem", "--key", d + "/server.key", "--db", d + "/cloud.db", "--nodes",
        d + "/nodes.json", "--invite", "INVITE-1", "--approve-at-once", "--port-file",
        d + "/cloud.port"});
    auto ports = wait_for_ports(d + "/cloud.port");
    ASSERT_EQ(ports.size(), 2u) << "the reference cloud did not start";
    primary_ = "https://127.0.0.1:" + ports[0];
    alternate_ = "https://127.0.0.1:" + ports[1];
    cloud_client_ = std::make_unique<CloudClient>(*http_, steady_clock(),
                                                  CloudConfig{primary_, alternate_, d + "/ca.pem"});
  }

  // oauth_login with a browser that follows the start page's redirect to the
  // loopback call-back, over real sockets.
  Result<std::string> sign_in(const std::string& provider) {
    auto fake = make_fake_platform();
    std::thread browser;
    fake.shell->on_open = [&](const std::string& url) {
      browser = std::thread([this, url] {
        auto scheme_host_end = url.find('/', std::string("https://").size());
        httplib::Client cloud(url.substr(0, scheme_host_end));
        cloud.set_ca_cert_path((dir_.path() / "ca.pem").c_str());
        auto start = cloud.Get(url.substr(scheme_host_end).c_str());
        if (!start || start->status != 302) return;
        std::string location = start->get_header_value("Location");
        auto path_at = location.find("/cb?");
        httplib::Client callback(location.substr(0, path_at));
        callback.Get(location.substr(path_at).c_str());
      });
    };
    auto loopback = make_linux_loopback();
    SignInDeps deps{*loopback, *fake.shell, steady_clock(),
                    [this] { return cloud_client_->select_base(); }, system_random_16};
    auto code = oauth_login(provider, deps);
    if (browser.joinable()) browser.join();
    return code;
  }

  TempDir dir_;
  std::unique_ptr<Child> agent_, cloud_;
  std::string primary_, alternate_;
  std::unique_ptr<HttpPort> http_ = make_linux_http();
  std::unique_ptr<CloudClient> cloud_client_;
};

TEST_F(CloudReference, SignInProfileNodesAndProbe) {
  auto code = sign_in("discord");
  ASSERT_TRUE(code.ok()) << code.error();

  auto& cloud = *cloud_client_;
  auto session =
      cloud.api_call("POST", "/v1/auth/exchange", std::nullopt, Json{{"code", code.value()}});
  ASSERT_TRUE(session.ok()) << session.error();
  EXPECT_EQ(session.value()["isNew"], true);
  std::string token = session.value()["token"];

  // The code is spent.
  auto again =
      cloud.api_call("POST", "/v1/auth/exchange", std::nullopt, Json{{"code", code.value()}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(error_status(again.error()), 400);

  auto me = cloud.api_call("GET", "/v1/me", token, Json());
  ASSERT_TRUE(me.ok()) << me.error();
  EXPECT_EQ(me.value()["accounts"][0]["provider"], "discord");

  auto renamed = cloud.api_call("POST", "/v1/me", token, Json{{"nickname", " Player_1 "}});
  ASSERT_TRUE(renamed.ok()) << renamed.error();
  EXPECT_EQ(renamed.value()["nickname"], "Player_1");
  auto bad_name = cloud.api_call("POST", "/v1/me", token, Json{{"nickname", "ab"}});
  ASSERT_FALSE(bad_name.ok());
  EXPECT_NE(bad_name.error().find(R"("error":"invalid_nickname")"), std::string::npos);

  // Provider links are not offered yet: signed in, the answer says so; signed out, 401.
  for (const char* path : {"/v1/me/link", "/v1/me/unlink"}) {
    auto link = cloud.api_call("POST", path, token, Json{{"provider", "steam"}});
    ASSERT_FALSE(link.ok()) << path;
    EXPECT_EQ(error_status(link.error()), 501) << path;
    EXPECT_NE(link.error().find(R"("error":"not_available")"), std::string::npos) << link.error();
    EXPECT_EQ(error_status(
                  cloud.api_call("POST", path, std::nullopt, Json{{"provider", "steam"}}).error()),
              401)
        << path;
  }

  auto nodes = cloud.api_call("GET", "/v1/nodes", token, Json());
  ASSERT_TRUE(nodes.ok()) << nodes.error();
  Json tokens = Json::object();
  for (const Json& node : nodes.value()["nodes"])
    tokens[node["id"].get<std::string>()] = node["token"];
  const auto folder = dir_.path() / "app.trelk.client";
  ASSERT_TRUE(set_node_tokens(folder, tokens).ok());

  auto probe = node_probe(cloud, folder, "fra-1", alternate_ + "/node/fra-1");
  ASSERT_TRUE(probe.ok()) << probe.error();
  EXPECT_TRUE(probe.value().is_number()) << probe.value();

  // The agent checks the token itself.
  ASSERT_TRUE(set_node_tokens(folder, Json{{"fra-1", "wrong"}}).ok());
  EXPECT_EQ(node_probe(cloud, folder, "fra-1", alternate_ + "/node/fra-1").error(),
            "Нет доступа к узлу: войдите в аккаунт");

  ASSERT_TRUE(cloud.api_call("POST", "/v1/logout", token, Json()).ok());
  EXPECT_EQ(error_status(cloud.api_call("GET", "/v1/me", token, Json()).error()), 401);
}

TEST_F(CloudReference, InviteAndPeer) {
  auto& cloud = *cloud_client_;
  auto invited =
      cloud.api_call("POST", "/v1/auth/invite", std::nullopt, Json{{"code", "INVITE-1"}});
  ASSERT_TRUE(invited.ok()) << invited.error();
  auto reused = cloud.api_call("POST", "/v1/auth/invite", std::nullopt, Json{{"code", "INVITE-1"}});
  ASSERT_FALSE(reused.ok());
  EXPECT_EQ(reused.error(),
            R"({"error":"auth_failed","message":"Приглашение недействительно","status":403})");

  const std::string agent = primary_ + "/node/fra-1";
  const std::string key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  auto peer =
      node_call(cloud, agent, "POST", "/v1/peer", "node-secret-fra1", Json{{"publicKey", key}});
  ASSERT_TRUE(peer.ok()) << peer.error();
  EXPECT_EQ(peer.value()["address"], "10.77.0.2/32");
  EXPECT_EQ(peer.value()["gateway"], "10.77.0.1");
  EXPECT_TRUE(peer.value()["groups"]["riot"].is_array());
  auto allow = node_call(cloud, agent, "POST", "/v1/allow", "node-secret-fra1",
                         Json{{"publicKey", key}, {"ips", {"198.18.0.10"}}});
  EXPECT_TRUE(allow.ok()) << allow.error();
  // A key that never registered gets nothing routed (nor a peer made for it).
  auto stranger =
      cloud.request_json("POST", agent + "/v1/allow", Header{"X-TK-Token", "node-secret-fra1"},
                         Json{{"publicKey", "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA="},
                              {"ips", {"198.18.0.10"}}});
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error(),
            R"({"error":"unknown_peer","message":"Ключ не зарегистрирован на узле","status":404})");
  auto bad_key =
      node_call(cloud, agent, "POST", "/v1/peer", "node-secret-fra1", Json{{"publicKey", "short"}});
  EXPECT_EQ(bad_key.error(), "Узел отказал (400)");
}

}  // namespace
}  // namespace trelk
