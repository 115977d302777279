// The libcurl adapter and the cloud client against real TLS servers on loopback,
// with a certificate authority made for the run.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "api/cloud_client.hpp"
#include "cloud_support.hpp"
#include "platform/linux/cloud_linux.hpp"

namespace trelk {
namespace {

using testing_support::ManualClock;
using testing_support::TempDir;

// A port nothing listens on: bound, then released.
int closed_port() {
  // Binding to port 0 (sin_port is zeroed above) lets the kernel pick a free loopback port, and
  // getsockname reads it back.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Once the socket is closed nothing listens on the port, so connections to it are refused.
  close(fd);
  return ntohs(addr.sin_port);
}

// One request as it arrived; a header that was not sent is recorded as an empty string.
struct Seen {
  std::string method, path, authorization, content_type, content_length;
};

// One TLS listener that records what reached it; routes are set per test.
class TlsServer {
 public:
  // The certificate and key come from the directory that make-ca.sh filled for the suite.
  TlsServer(const std::string& dir)
      : server_((dir + "/server.pem").c_str(), (dir + "/server.key").c_str()) {
    // Closing after each answer lets stop() return at once instead of waiting out
    // the keep-alive of the client's cached connection.
    server_.set_keep_alive_max_count(1);
    // Recorded before routing, so a request is in the list before its answer leaves
    // and the order is the order of arrival.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                       req.get_header_value("Content-Type"),
                       req.get_header_value("Content-Length")});
      // Unhandled lets the normal route answer the request after it has been recorded.
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~TlsServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::SSLServer& routes() { return server_; }
  // Binds a free loopback port, serves on its own thread, and spins until the server runs, so the
  // returned URL takes connections at once.
  std::string start() {
    int port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return "https://127.0.0.1:" + std::to_string(port);
  }
  // Returns a copy under the lock, since the server thread may still be appending.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& s : seen()) out.push_back(s.path);
    return out;
  }

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

class CloudHttps : public ::testing::Test {
 protected:
  // The CA is made once for the whole suite and shared through a static pointer; every TlsServer
  // loads its certificate from that directory.
  static void SetUpTestSuite() {
    ca_dir_ = new TempDir();
    std::string command =
        std::string(TRELK_SOURCE_DIR) + "/lab/make-ca.sh '" + ca_dir_->path().string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make the test CA";
  }
  static void TearDownTestSuite() { delete ca_dir_; }

  std::string dir() const { return ca_dir_->path().string(); }
  std::string ca() const { return dir() + "/ca.pem"; }

  // Registers the health route the client probes; a non-200 status makes a server that answers but
  // never wins.
  static void health(httplib::Server& s, int status = 200) {
    s.Get("/v1/health", [status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content("{\"ok\":true}", "application/json");
    });
  }

  std::unique_ptr<HttpPort> http_ = make_linux_http();
  // The clock only moves when advanced, so the 600 s memory window is tested without waiting.
  ManualClock clock_;
  static TempDir* ca_dir_;
};
TempDir* CloudHttps::ca_dir_ = nullptr;

TEST_F(CloudHttps, AlternateTakesOverAndIsRememberedAfterEachAnswer) {
  TlsServer alternate(dir());
  health(alternate.routes());
  alternate.routes().Get("/v1/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"n\":1}", "application/json");
  });
  // The primary is a refused port, so only the alternate can win the health race.
  std::string primary = "https://127.0.0.1:" + std::to_string(closed_port());
  CloudClient cloud(*http_, clock_, {primary, alternate.start(), ca()});

  auto first = cloud.api_call("GET", "/v1/x", std::nullopt, Json());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), (Json{{"n", 1}}));
  EXPECT_EQ(alternate.paths(), (std::vector<std::string>{"/v1/health", "/v1/x"}));

  // Each answer refreshes the memory: 599 s after the last answer no race runs.
  for (int i = 0; i < 2; ++i) {
    clock_.advance(std::chrono::seconds(599));
    ASSERT_TRUE(cloud.api_call("GET", "/v1/x", std::nullopt, Json()).ok());
  }
  // Two requests from the first call plus one /v1/x per loop turn, with no new health probe.
  EXPECT_EQ(alternate.paths().size(), 4u);
  EXPECT_EQ(alternate.paths().back(), "/v1/x");

  // Now 600 s have passed since the last answer: the race runs again, adding /v1/health as
  // paths[4] before /v1/x as paths[5].
  clock_.advance(std::chrono::seconds(600));
  ASSERT_TRUE(cloud.api_call("GET", "/v1/x", std::nullopt, Json()).ok());
  auto paths = alternate.paths();
  ASSERT_EQ(paths.size(), 6u);
  EXPECT_EQ(paths[4], "/v1/health");
}

TEST_F(CloudHttps, AnsweredErrorsStopAtTheFirstBase) {
  TlsServer primary(dir());
  health(primary.routes());
  primary.routes().Get("/v1/me", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":"unauthorized","message":"Войдите снова"})", "application/json");
  });
  TlsServer alternate(dir());
  health(alternate.routes(), 503);  // never wins the race
  CloudClient cloud(*http_, clock_, {primary.start(), alternate.start(), ca()});

  auto result = cloud.api_call("GET", "/v1/me", "tok", Json());
  ASSERT_FALSE(result.ok());
  // The error carries the server's own JSON body with the HTTP status added.
  EXPECT_EQ(result.error(), R"({"error":"unauthorized","message":"Войдите снова","status":401})");
  // The alternate hears only health probes, so an answered 401 is not retried on the other base.
  for (const auto& path : alternate.paths()) EXPECT_EQ(path, "/v1/health");
}

TEST_F(CloudHttps, AnswerBodies) {
  TlsServer server(dir());
  health(server.routes());
  auto& r = server.routes();
  r.Post("/v1/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  r.Get("/v1/html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>", "text/html");
  });
  r.Get("/v1/teapot", [](const httplib::Request&, httplib::Response& res) {
    res.status = 418;
    res.set_content("not json", "text/plain");
  });
  r.Get("/v1/list", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[1,2]", "application/json");
  });
  std::string base = server.start();
  // Both bases are the same server, so whichever wins the race, the calls land here.
  CloudClient cloud(*http_, clock_, {base, base, ca()});
  struct Row {
    const char* method;
    const char* path;
    std::optional<Json> want;
    const char* want_error;
  };
  // A 204 without body and an HTML answer both become network errors with status 502; a non-JSON
  // 418 and an unrouted 404 keep their own status; a JSON array passes as a value.
  const Row rows[] = {
      {"POST", "/v1/empty", std::nullopt, R"({"error":"network","message":"","status":502})"},
      {"GET", "/v1/html", std::nullopt, R"({"error":"network","message":"","status":502})"},
      {"GET", "/v1/teapot", std::nullopt, R"({"error":"network","message":"","status":418})"},
      {"GET", "/v1/missing", std::nullopt, R"({"error":"network","message":"","status":404})"},
      {"GET", "/v1/list", Json::array({1, 2}), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    auto result = cloud.api_call(row.method, row.path, std::nullopt, Json());
    if (row.want) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value(), *row.want);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), row.want_error);
    }
  }
}

TEST_F(CloudHttps, TokenAndBodyReachTheServerOnlyWhenGiven) {
  TlsServer server(dir());
  health(server.routes());
  std::mutex bodies_mutex;
  std::vector<std::string> bodies;
  auto echo = [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(bodies_mutex);
      bodies.push_back(req.body);
    }
    res.set_content("{}", "application/json");
  };
  server.routes().Post("/v1/logout", echo);
  server.routes().Post("/v1/me", echo);
  std::string base = server.start();
  CloudClient cloud(*http_, clock_, {base, base, ca()});

  ASSERT_TRUE(cloud.api_call("POST", "/v1/logout", std::nullopt, Json()).ok());
  ASSERT_TRUE(cloud.api_call("POST", "/v1/me", "t0k", Json{{"nickname", "Player_1"}}).ok());
  // Both bases are this server: the losing health probe may arrive after the calls.
  std::vector<Seen> calls;
  // Health probes are dropped so only the two calls remain, in the order they arrived.
  for (const auto& s : server.seen())
    if (s.path != "/v1/health") calls.push_back(s);
  ASSERT_EQ(calls.size(), 2u);
  const Seen& bare = calls[0];
  EXPECT_EQ(bare.path, "/v1/logout");
  EXPECT_EQ(bare.method, "POST");
  // Without a token no Authorization header is sent, and without a body no Content-Type.
  EXPECT_EQ(bare.authorization, "");
  EXPECT_EQ(bare.content_type, "");
  EXPECT_TRUE(bare.content_length.empty() || bare.content_length == "0");
  const Seen& full = calls[1];
  EXPECT_EQ(full.path, "/v1/me");
  EXPECT_EQ(full.authorization, "Bearer t0k");
  EXPECT_EQ(full.content_type, "application/json");
  std::lock_guard lock(bodies_mutex);
  EXPECT_EQ(bodies, (std::vector<std::string>{"", R"({"nickname":"Player_1"})"}));
}

TEST_F(CloudHttps, CertificatesAreChecked) {
  TlsServer server(dir());
  health(server.routes());
  std::string base = server.start();
  // Without the run's CA, the self-made server certificate fails verification and the error
  // reports status 0.
  for (const char* name : {"system roots only", "trusted CA"}) {
    SCOPED_TRACE(name);
    bool trusted = std::string(name) == "trusted CA";
    CloudClient cloud(*http_, clock_, {base, base, trusted ? ca() : ""});
    auto result = cloud.request_json("GET", base + "/v1/health", std::nullopt, Json());
    EXPECT_EQ(result.ok(), trusted) << (result.ok() ? "" : result.error());
    if (!trusted) {
      EXPECT_EQ(result.error(), R"({"error":"network","message":"","status":0})");
    }
  }
}

// The token goes along a redirect on the same host and port; a redirect anywhere
// else ends the call before the other server hears anything.
TEST_F(CloudHttps, RedirectsStayOnTheHostFirstAsked) {
  TlsServer other(dir());
  other.routes().Get("/v1/landed", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  const std::string elsewhere = other.start();
  TlsServer first(dir());
  first.routes().Get("/v1/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere + "/v1/landed");
  });
  first.routes().Get("/v1/home", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/v1/landed");
  });
  first.routes().Get("/v1/landed", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  const std::string base = first.start();
  // Sends both a custom token header and Authorization, so the test can see what a redirected
  // request still carries.
  auto get = [&](const std::string& path) {
    return http_->send({.method = "GET",
                        .url = base + path,
                        .headers = {{"X-TK-Token", "tok"}, {"Authorization", "Bearer secret"}},
                        .extra_ca_file = ca()});
  };

  auto followed = get("/v1/home");
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(followed.value().status, 200);
  auto seen = first.seen();
  // /v1/home and the /v1/landed it redirected to, both on the same host and port.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].path, "/v1/landed");
  EXPECT_EQ(seen[1].authorization, "Bearer secret");

  // The redirect to another port fails the whole send.
  EXPECT_FALSE(get("/v1/away").ok());
  EXPECT_TRUE(other.seen().empty()) << "the other server got " << other.seen()[0].authorization;
}

TEST_F(CloudHttps, RedirectsAreFollowedUpToFive) {
  TlsServer server(dir());
  server.routes().Get(R"(/v1/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // The number in the path counts the hops left: /v1/hop/5 takes five redirects to reach 0,
    // /v1/hop/6 takes six.
    int n = std::stoi(req.matches[1]);
    if (n == 0) return res.set_content("{\"done\":true}", "application/json");
    res.set_redirect("/v1/hop/" + std::to_string(n - 1));
  });
  std::string base = server.start();
  for (int hops : {5, 6}) {
    SCOPED_TRACE(hops);
    HttpRequest request{
        .method = "GET", .url = base + "/v1/hop/" + std::to_string(hops), .extra_ca_file = ca()};
    auto answer = http_->send(request);
    // Five redirects are followed; the sixth makes the send fail.
    EXPECT_EQ(answer.ok(), hops == 5);
  }
}

}  // namespace
}  // namespace trelk
