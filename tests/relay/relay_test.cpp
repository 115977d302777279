// trelk-relay as a user runs it: init and invite in a folder, then "serve" in a
// network namespace of the test's own (its WireGuard interface and nftables table
// never touch the host), called over HTTPS from a thread that joined that
// namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "linux/child_linux.hpp"
#include "relay/relay_setup.hpp"
#include "relay/relay_store.hpp"

namespace trelk::relay {
namespace {

namespace fs = std::filesystem;
using test::eventually;

const std::string kRelay = TRELK_RELAY;

// Runs a command; its exit code (stdout into `out` when given).
// A bare program name is looked up in PATH.
std::vector<std::string> with_path(std::vector<std::string> argv) {
  if (!argv.empty() && argv[0].find('/') == std::string::npos)
    argv.insert(argv.begin(), "/usr/bin/env");
  return argv;
}

int run_status(const std::vector<std::string>& argv, std::string* out = nullptr) {
  test::Child child = test::spawn(with_path(argv), {}, true, false);
  std::string text = child.read_all();
  int status = child.wait();
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_program(const std::string& name) {
  return run_status({"/bin/sh", "-c", "command -v " + name}) == 0;
}

Json decode_invite(const std::string& code) {
  const std::string prefix = "trelk-node:";
  if (!code.starts_with(prefix)) return nullptr;
  std::string b64 = code.substr(prefix.size());
  while (!b64.empty() && (b64.back() == '\n')) b64.pop_back();
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4) b64 += '=';
  auto text = base64_decode(b64);
  auto json = text ? parse_json(*text) : std::nullopt;
  return json ? *json : Json(nullptr);
}

struct Folder {
  fs::path path;
  Folder() {
    char name[] = "/tmp/trelk-relay-test-XXXXXX";
    path = mkdtemp(name);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

class RelayCli : public ::testing::Test {
 protected:
  std::vector<std::string> command(std::vector<std::string> words) {
    words.insert(words.begin(), kRelay);
    for (const std::string& s : std::vector<std::string>{
             "--config", (dir_.path / "etc").string(), "--state", (dir_.path / "state").string()}) {
      words.push_back(s);
    }
    return words;
  }
  int relay(std::vector<std::string> words, std::string* out = nullptr) {
    return run_status(command(std::move(words)), out);
  }
  Folder dir_;
};

TEST_F(RelayCli, InitRefusesBadInputAndWritesNothing) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
  } rows[] = {
      {"no address", {"init"}},
      {"not an address", {"init", "--public-address", "relay.example"}},
      {"port zero", {"init", "--public-address", "198.18.9.2", "--port", "0"}},
      {"port too large", {"init", "--public-address", "198.18.9.2", "--port", "65536"}},
      {"public subnet", {"init", "--public-address", "198.18.9.2", "--subnet", "8.8.8"}},
      {"long interface",
       {"init", "--public-address", "198.18.9.2", "--interface", "a23456789012345x"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(relay(row.args), 2);
    EXPECT_FALSE(fs::exists(dir_.path / "etc" / "relay.json"));
  }
}

TEST_F(RelayCli, InviteCodeCarriesTheRelayAndAFreshToken) {
  ASSERT_EQ(relay({"init", "--public-address", "198.18.9.2", "--port", "51999"}), 0);
  std::string first, second;
  ASSERT_EQ(relay({"invite", "--name", "anna.pc-1"}, &first), 0);
  ASSERT_EQ(relay({"invite", "--name", "anna.pc-1"}, &second), 0);
  Json invite = decode_invite(first);
  ASSERT_TRUE(invite.is_object()) << first;
  EXPECT_EQ(invite.size(), 7u);
  EXPECT_EQ(invite["v"], 1);
  EXPECT_EQ(invite["name"], "anna.pc-1");
  EXPECT_EQ(invite["agent"], "https://198.18.9.2:51999");
  EXPECT_EQ(invite["endpoint"], "198.18.9.2:51999");
  EXPECT_EQ(invite["sha256"], certificate_sha256((dir_.path / "etc/tls.pem").string()).value());
  EXPECT_EQ(invite["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(base64_decode(invite["publicKey"].get<std::string>()).value_or("").size(), 32u);
  EXPECT_EQ(first.find_first_of("+/="), std::string::npos) << "base64url without padding";
  // The same name again: a new token, and the first one no longer counts.
  Json again = decode_invite(second);
  EXPECT_NE(again["token"], invite["token"]);
  RelayStore store((dir_.path / "state/relay.db").string());
  EXPECT_FALSE(store.invite_of(token_digest(invite["token"])));
  EXPECT_EQ(store.invite_of(token_digest(again["token"])), "anna.pc-1");
  // A second init keeps the relay's identity.
  ASSERT_EQ(relay({"init", "--public-address", "198.18.9.2", "--port", "51999"}), 0);
  EXPECT_EQ(certificate_sha256((dir_.path / "etc/tls.pem").string()), invite["sha256"]);

  for (const char* bad : {"", "with space", "a/b", "x123456789012345678901234567890123"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(relay({"invite", "--name", bad}), 2);
  }
  EXPECT_EQ(relay({"revoke", "nobody"}), 1);
}

// The served certificate's digest, seen by the client during the handshake.
std::string g_served_sha256;
int remember_certificate(int preverified, X509_STORE_CTX* ctx) {
  if (X509_STORE_CTX_get_error_depth(ctx) == 0) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    X509_digest(X509_STORE_CTX_get_current_cert(ctx), EVP_sha256(), digest, &size);
    static const char* digits = "0123456789abcdef";
    g_served_sha256.clear();
    for (unsigned i = 0; i < size; ++i)
      g_served_sha256 += {digits[digest[i] >> 4], digits[digest[i] & 15]};
  }
  (void)preverified;
  return 1;  // the test pins by comparing the digest afterwards
}

struct Reply {
  int status = 0;
  Json body;
};

class RelayServe : public RelayCli {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace of its own)";
    // A connection the relay closes must fail the call, not end the test.
    signal(SIGPIPE, SIG_IGN);
    for (const char* tool : {"ip", "nft", "wireguard-go", "wg"}) {
      if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    static int counter = 0;
    suffix_ = std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    netns_ = "tkrelay-" + suffix_;
    interface_ = "tkr" + suffix_;
    ASSERT_EQ(run_status({"ip", "netns", "add", netns_}), 0);
    ASSERT_EQ(run_status({"ip", "-n", netns_, "link", "set", "lo", "up"}), 0);
    ASSERT_EQ(relay({"init", "--public-address", "198.18.9.2", "--interface", interface_}), 0);
    std::string code;
    ASSERT_EQ(relay({"invite", "--name", "anna"}, &code), 0);
    invite_ = decode_invite(code);
    ASSERT_EQ(relay({"invite", "--name", "boris"}, &code), 0);
    other_ = decode_invite(code);
    start();
  }
  void TearDown() override {
    server_.reset();
    if (!netns_.empty()) {
      run_status({"ip", "-n", netns_, "link", "delete", interface_});
      run_status({"ip", "netns", "del", netns_});
    }
  }

  void start() {
    fs::remove(dir_.path / "port");
    auto argv =
        command({"serve", "--listen", "127.0.0.1:0", "--port-file", (dir_.path / "port").string()});
    argv.insert(argv.begin(), {"ip", "netns", "exec", netns_});
    server_.reset();
    server_.emplace(test::spawn(with_path(argv), {}, false));
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_.path / "port"); }))
        << "the relay did not start";
    std::ifstream(dir_.path / "port") >> port_;
  }

  // One HTTPS call from a thread inside the namespace.
  Reply call(const std::string& method, const std::string& path, const std::string& body,
             const std::string& token) {
    Reply reply;
    std::thread([&] {
      int fd = open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return;
      close(fd);
      httplib::SSLClient client("127.0.0.1", port_);
      client.set_connection_timeout(5);
      client.set_read_timeout(5);
      client.enable_server_certificate_verification(false);  // pinned below instead
      SSL_CTX_set_verify(client.ssl_context(), SSL_VERIFY_PEER, remember_certificate);
      httplib::Headers headers;
      if (!token.empty()) headers.emplace("X-TK-Token", token);
      auto res = method == "GET" ? client.Get(path, headers)
                                 : client.Post(path, headers, body, "application/json");
      if (!res) return;
      reply.status = res->status;
      reply.body = parse_json(res->body).value_or(nullptr);
    }).join();
    return reply;
  }
  std::string token() const { return invite_["token"]; }
  Reply add_peer(const std::string& key, const std::string& extra = "") {
    return call("POST", "/v1/peer", R"({"publicKey":")" + key + "\"" + extra + "}", token());
  }
  std::string wg_peers() {
    std::string out;
    run_status({"ip", "netns", "exec", netns_, "wg", "show", interface_, "peers"}, &out);
    return out;
  }
  std::string nft_table() {
    std::string out;
    run_status({"ip", "netns", "exec", netns_, "nft", "list", "table", "ip", "trelk_relay"}, &out);
    return out;
  }
  std::size_t stored_peers() {
    return RelayStore((dir_.path / "state/relay.db").string()).peers().size();
  }

  std::string suffix_, netns_, interface_;
  Json invite_, other_;
  std::optional<test::Child> server_;
  int port_ = 0;
};

const std::string kKeyA = "mVKD6WnfMMDB5G45gHF7CJGOXrACnLund+wO9M73wko=";
const std::string kKeyB = "ibyXegUcNux4xhXHKsm8GwfeVDilasU7mo/6HKDLsWA=";
const std::string kKeyC = "4lpeAGH9Zj83Eg7J2UYAgeNqcuOCV0lMbCHsmzUfHCQ=";

TEST_F(RelayServe, PeerGoesToWireGuardAndTheCertificateIsTheInvitesOne) {
  Reply r = add_peer(kKeyA);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(g_served_sha256, invite_["sha256"]);
  EXPECT_EQ(r.body["address"], "10.66.0.2/32");
  EXPECT_EQ(r.body["gateway"], "10.66.0.1");
  EXPECT_EQ(r.body["endpoint"], invite_["endpoint"]);
  EXPECT_EQ(r.body["serverPublicKey"], invite_["publicKey"]);
  EXPECT_FALSE(r.body["groups"].contains("lab"));
  EXPECT_NE(wg_peers().find(kKeyA), std::string::npos);
  // Asking again keeps the address.
  EXPECT_EQ(add_peer(kKeyA).body["address"], "10.66.0.2/32");
  EXPECT_EQ(call("GET", "/v1/probe", "", token()).body, Json({{"targetMs", nullptr}}));
  std::string table = nft_table();
  EXPECT_NE(table.find("masquerade"), std::string::npos) << table;
  EXPECT_NE(table.find("iifname \"" + interface_ + "\" ip daddr @not_public drop"),
            std::string::npos)
      << table;
}

TEST_F(RelayServe, BadRequestsGetA4xxAndChangeNothing) {
  ASSERT_EQ(add_peer(kKeyA).status, 200);
  const std::string wg_before = wg_peers(), nft_before = nft_table();
  struct Row {
    const char* name;
    std::string method, path, body, token;
    int status;
  } rows[] = {
      {"no token", "POST", "/v1/peer", R"({"publicKey":")" + kKeyB + "\"}", "", 401},
      {"unknown token", "POST", "/v1/peer", R"({"publicKey":")" + kKeyB + "\"}", "0123", 401},
      {"not JSON", "POST", "/v1/peer", "{", token(), 400},
      {"not an object", "POST", "/v1/peer", "[1]", token(), 400},
      {"short key", "POST", "/v1/peer", R"({"publicKey":"AAAA"})", token(), 400},
      {"key not a string", "POST", "/v1/peer", R"({"publicKey":7})", token(), 400},
      {"allow unknown peer", "POST", "/v1/allow",
       R"({"publicKey":")" + kKeyB + R"(","ips":["1.1.1.1"]})", token(), 404},
      {"allow private", "POST", "/v1/allow",
       R"({"publicKey":")" + kKeyA + R"(","ips":["1.1.1.1","192.168.1.1"]})", token(), 400},
      {"allow tunnel subnet", "POST", "/v1/allow",
       R"({"publicKey":")" + kKeyA + R"(","ips":["10.66.0.3"]})", token(), 400},
      {"allow metadata", "POST", "/v1/allow",
       R"({"publicKey":")" + kKeyA + R"(","ips":["169.254.169.254"]})", token(), 400},
      {"allow not a list", "POST", "/v1/allow",
       R"({"publicKey":")" + kKeyA + R"(","ips":"1.1.1.1"})", token(), 400},
      {"allow a prefix", "POST", "/v1/allow",
       R"({"publicKey":")" + kKeyA + R"(","ips":["1.1.1.0/24"]})", token(), 400},
      {"unknown path", "GET", "/v1/nothing", "", token(), 404},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(call(row.method, row.path, row.body, row.token).status, row.status);
  }
  EXPECT_EQ(wg_peers(), wg_before);
  EXPECT_EQ(nft_table(), nft_before);
  EXPECT_EQ(stored_peers(), 1u);
}

TEST_F(RelayServe, EveryChangeSurvivesAKill) {
  ASSERT_EQ(add_peer(kKeyA).status, 200);
  const Reply dual = add_peer(kKeyB, R"(,"dual":true)");
  ASSERT_EQ(dual.status, 200);
  ASSERT_TRUE(dual.body["mergerPort"].is_number()) << dual.body;
  ASSERT_EQ(
      call("POST", "/v1/allow", R"({"publicKey":")" + kKeyA + R"(","ips":["1.1.1.1"]})", token())
          .status,
      200);
  ::kill(server_->pid, SIGKILL);
  server_->wait();
  start();
  std::string peers = wg_peers();
  EXPECT_NE(peers.find(kKeyA), std::string::npos) << peers;
  EXPECT_NE(peers.find(kKeyB), std::string::npos) << peers;
  EXPECT_NE(nft_table().find("10.66.0.2 . 1.1.1.1"), std::string::npos) << nft_table();
  // A dual-path client's duplicator goes on sending to the merger it was given,
  // with the token it was given: both are back before the client asks again.
  std::string sockets;
  run_status({"ip", "netns", "exec", netns_, "ss", "-Hnlu"}, &sockets);
  const std::string merger = ":" + std::to_string(dual.body["mergerPort"].get<int>()) + " ";
  EXPECT_NE(sockets.find(merger), std::string::npos) << sockets;
  const Reply again = add_peer(kKeyB, R"(,"dual":true)");
  EXPECT_EQ(again.body["mergerPort"], dual.body["mergerPort"]);
  EXPECT_EQ(again.body["pathToken"], dual.body["pathToken"]);
  EXPECT_EQ(add_peer(kKeyB).body["address"], "10.66.0.3/32");
  EXPECT_EQ(add_peer(kKeyC).body["address"], "10.66.0.4/32") << "no address is handed out twice";
}

TEST_F(RelayServe, RevokeEndsTheInvitesTokenAndItsPeers) {
  ASSERT_EQ(add_peer(kKeyA).status, 200);
  ASSERT_EQ(call("POST", "/v1/peer", R"({"publicKey":")" + kKeyB + "\"}", other_["token"]).status,
            200);
  ASSERT_EQ(relay({"revoke", "anna"}), 0);
  EXPECT_EQ(add_peer(kKeyC).status, 401);
  EXPECT_TRUE(eventually([&] { return wg_peers().find(kKeyA) == std::string::npos; }));
  EXPECT_NE(wg_peers().find(kKeyB), std::string::npos) << "another invite's peer stays";
  std::string status;
  ASSERT_EQ(relay({"status"}, &status), 0);
  EXPECT_NE(status.find("boris: 1 peers"), std::string::npos) << status;
  EXPECT_EQ(status.find("anna"), std::string::npos) << status;
}

// A per-game peer may reach any public address: its tunnel address joins the
// "open" set, and leaves it when a later registration turns the mode off.
TEST_F(RelayServe, PerGameModeOpensAndClosesThePeersForwarding) {
  auto open_set = [&] {
    std::string out;
    run_status({"ip", "netns", "exec", netns_, "nft", "list", "set", "ip", "trelk_relay", "open"},
               &out);
    return out;
  };
  ASSERT_EQ(add_peer(kKeyA, R"(,"perGame":true)").status, 200);
  EXPECT_NE(open_set().find("10.66.0.2"), std::string::npos) << open_set();
  ASSERT_EQ(add_peer(kKeyA).status, 200);
  EXPECT_EQ(open_set().find("10.66.0.2"), std::string::npos) << open_set();
}

TEST_F(RelayServe, StopRemovesTheInterfaceAndTheTable) {
  ASSERT_EQ(add_peer(kKeyA).status, 200);
  ::kill(server_->pid, SIGTERM);
  int status = server_->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(run_status({"ip", "-n", netns_, "link", "show", interface_}), 0);
  EXPECT_EQ(nft_table(), "");
  EXPECT_EQ(stored_peers(), 1u) << "the peers stay for the next start";
}

}  // namespace
}  // namespace trelk::relay
