// Requests to a relay of the player's own, pinned to its certificate, against real
// TLS servers on loopback: one with a self-signed certificate (what the relay
// makes) and one signed by a CA the client trusts.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "api/cloud_client.hpp"
#include "api/node_access.hpp"
#include "api/own_nodes.hpp"
#include "cloud_support.hpp"
#include "core/base64.hpp"
#include "platform/linux/cloud_linux.hpp"

namespace trelk {
namespace {

using testing_support::ManualClock;
using testing_support::TempDir;

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe)) out += buffer;
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The fingerprint as openssl computes it, not as the code under test does.
std::string openssl_sha256(const std::string& pem) {
  std::string hex = run("openssl x509 -in '" + pem + "' -outform DER | sha256sum | cut -d' ' -f1");
  return hex;
}

// A probe route that records the token of every request that reached it.
class Agent {
 public:
  Agent(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
    server_.set_keep_alive_max_count(1);
    server_.Get("/v1/probe", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      tokens_.push_back(req.get_header_value("X-TK-Token"));
      res.set_content(R"({"targetMs":12.5})", "application/json");
    });
  }
  ~Agent() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string start() {
    int port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return "https://127.0.0.1:" + std::to_string(port);
  }
  std::vector<std::string> tokens() {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> tokens_;
};

class CloudPin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string d = dir_->path().string();
    ASSERT_EQ(
        std::system((std::string(TRELK_SOURCE_DIR) + "/lab/make-ca.sh '" + d + "/ca'").c_str()), 0);
    const std::string self_signed =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=own-relay -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        d + "/own.key' -out '" + d + "/own.pem' 2>/dev/null";
    ASSERT_EQ(std::system(self_signed.c_str()), 0);
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::string path(const char* name) { return dir_->path().string() + "/" + name; }

  HttpRequest probe(const std::string& base, const std::string& pin) {
    return {.method = "GET",
            .url = base + "/v1/probe",
            .headers = {{"X-TK-Token", "own-token"}},
            .pinned_sha256 = pin};
  }

  std::unique_ptr<HttpPort> http_ = make_linux_http();
  static TempDir* dir_;
};
TempDir* CloudPin::dir_ = nullptr;

TEST_F(CloudPin, SelfSignedServerPassesOnlyWithItsOwnFingerprint) {
  Agent agent(path("own.pem"), path("own.key"));
  const std::string base = agent.start();
  const std::string right = openssl_sha256(path("own.pem"));
  ASSERT_EQ(right.size(), 64u);

  // Unpinned, a self-signed certificate is refused as always.
  EXPECT_FALSE(http_->send({.method = "GET", .url = base + "/v1/probe"}).ok());

  auto pinned = http_->send(probe(base, right));
  ASSERT_TRUE(pinned.ok()) << pinned.error();
  EXPECT_EQ(pinned.value().status, 200);
  // Twice in a row on one thread: each pinned call checks a connection of its own.
  ASSERT_TRUE(http_->send(probe(base, right)).ok());

  std::string wrong = right;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  auto refused = http_->send(probe(base, wrong));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kPinMismatch);
  EXPECT_EQ(agent.tokens().size(), 2u) << "the token never reached the server with the wrong pin";
}

TEST_F(CloudPin, CaSignedCertificateDoesNotStandInForThePin) {
  Agent agent(path("ca/server.pem"), path("ca/server.key"));
  const std::string base = agent.start();
  // The certificate is valid for a client that trusts the CA...
  auto trusted =
      http_->send({.method = "GET", .url = base + "/v1/probe", .extra_ca_file = path("ca/ca.pem")});
  ASSERT_TRUE(trusted.ok()) << trusted.error();
  // ...and still refused when the pin names another certificate, CA file or not.
  HttpRequest pinned = probe(base, openssl_sha256(path("own.pem")));
  pinned.extra_ca_file = path("ca/ca.pem");
  auto refused = http_->send(pinned);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kPinMismatch);
  EXPECT_EQ(agent.tokens().size(), 1u);
  EXPECT_TRUE(http_->send(probe(base, openssl_sha256(path("ca/server.pem")))).ok());
}

std::string invite_for(const std::string& agent, const std::string& sha) {
  Json fields{{"v", 1},
              {"name", "home"},
              {"agent", agent},
              {"token", "own-token-0123456789"},
              {"sha256", sha},
              {"publicKey", base64_encode(std::string(32, 'k'))},
              {"endpoint", "127.0.0.1:51820"}};
  std::string s = base64_encode(to_text(fields));
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (s.back() == '=') s.pop_back();
  return "trelk-node:" + s;
}

// The whole way: the code is added, and the probe goes through the one request
// routine, which admits the own agent only pinned.
TEST_F(CloudPin, ProbeOfAnAddedNodeGoesPinnedThroughTheOneRoutine) {
  Agent agent(path("own.pem"), path("own.key"));
  const std::string base = agent.start();
  TempDir data;
  const auto folder = data.path();
  ManualClock clock;
  CloudConfig config{"https://127.0.0.1:1", "https://127.0.0.1:2", path("ca/ca.pem")};
  config.pinned = [folder](const std::string& url) { return own_pin_for(folder, url); };
  CloudClient cloud(*http_, clock, config);

  // Not added yet: no own node of that name, so nothing is sent, not even a token
  // stored under its name.
  EXPECT_EQ(node_probe(cloud, folder, "own-home", base).error(), "Такого своего узла нет");
  ASSERT_TRUE(set_node_tokens(folder, Json{{"own-home", "stray"}}).ok());
  EXPECT_EQ(node_probe(cloud, folder, "own-home", base).error(), "Такого своего узла нет");
  EXPECT_TRUE(agent.tokens().empty());

  ASSERT_TRUE(add_own_node(folder, invite_for(base, openssl_sha256(path("own.pem")))).ok());
  auto probed = node_probe(cloud, folder, "own-home", base);
  ASSERT_TRUE(probed.ok()) << probed.error();
  EXPECT_EQ(probed.value(), Json(12.5));
  EXPECT_EQ(agent.tokens(), std::vector<std::string>{"own-token-0123456789"});

  // The relay was reinstalled (a new certificate) but the code is the old one.
  ASSERT_TRUE(add_own_node(folder, invite_for(base, std::string(64, 'e'))).ok());
  auto changed = node_probe(cloud, folder, "own-home", base);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error(),
            "Сертификат узла не совпадает с его кодом: узел подменён или переустановлен");
  EXPECT_EQ(changed.kind(), ErrorKind::NodeUnreachable);
  EXPECT_EQ(agent.tokens().size(), 1u);
}

}  // namespace
}  // namespace trelk
