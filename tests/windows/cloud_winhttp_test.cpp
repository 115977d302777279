// The WinHTTP adapter against a small HTTP server on loopback inside the test.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/win32/cloud_win32.hpp"
#include "windows/loopback_server_win32.hpp"

namespace trelk {
namespace {

using test::LoopbackServer;

// The leading CRLF means only a whole header line matches. It cannot match inside another header's
// value, and it never matches the request line, which has no CRLF before it.
bool has_line(const std::string& request, const std::string& line) {
  return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST(CloudWinHttp, SendsHeadersAndBodyAndReadsTheAnswer) {
  // Content-Length 11 is the exact size of {"ok":true}, so the client reads exactly the body the
  // test expects.
  LoopbackServer server(
      "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
      "Connection: close\r\n\r\n{\"ok\":true}");
  auto http = make_win32_http();
  HttpRequest post{.method = "POST",
                   .url = server.base() + "/v1/peer?x=1",
                   .headers = {{"X-TK-Token", "tok"}},
                   .body = std::string(R"({"publicKey":"k"})")};
  auto answer = http->send(post);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value().status, 201);
  EXPECT_EQ(answer.value().body, "{\"ok\":true}");

  HttpRequest get{.method = "GET", .url = server.base() + "/v1/health"};
  ASSERT_TRUE(http->send(get).ok());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The request line keeps the query string exactly as given in the URL.
  EXPECT_TRUE(requests[0].starts_with("POST /v1/peer?x=1 HTTP/1.1\r\n")) << requests[0];
  EXPECT_TRUE(has_line(requests[0], "X-TK-Token: tok")) << requests[0];
  EXPECT_TRUE(has_line(requests[0], "Content-Type: application/json")) << requests[0];
  // ends_with checks that the body follows the blank line directly, with nothing after it.
  EXPECT_TRUE(requests[0].ends_with("\r\n\r\n{\"publicKey\":\"k\"}")) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("GET /v1/health HTTP/1.1\r\n")) << requests[1];
  // The test expects Content-Type only on the request that has a body; the GET must carry none.
  EXPECT_EQ(requests[1].find("Content-Type"), std::string::npos) << requests[1];
  EXPECT_TRUE(requests[1].ends_with("\r\n\r\n")) << requests[1];
}

std::string redirect_to(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The token goes along a redirect on the same host and port; a redirect anywhere
// else ends the call before the other server hears anything.
TEST(CloudWinHttp, RedirectsStayOnTheHostFirstAsked) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  LoopbackServer other(ok);
  // same answers its first connection with a relative redirect and the next with ok. A relative
  // Location resolves to the same host and port, so the client should follow it.
  LoopbackServer same({redirect_to("/v1/landed"), ok});
  // away redirects to another loopback port, which counts as a different host and port from the
  // one first asked.
  LoopbackServer away(redirect_to(other.base() + "/v1/landed"));
  auto http = make_win32_http();
  auto post = [&](const LoopbackServer& server) {
    return http->send({.method = "POST",
                       .url = server.base() + "/v1/peer",
                       .headers = {{"X-TK-Token", "tok"}, {"Authorization", "Bearer secret"}},
                       .body = std::string("{}")});
  };

  auto followed = post(same);
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(followed.value().status, 200);
  auto requests = same.requests();
  ASSERT_EQ(requests.size(), 2u);
  // After a 302, the follow-up comes as a GET to the new path and still carries the token.
  EXPECT_TRUE(requests[1].starts_with("GET /v1/landed HTTP/1.1\r\n")) << requests[1];
  EXPECT_TRUE(has_line(requests[1], "X-TK-Token: tok")) << requests[1];

  EXPECT_FALSE(post(away).ok());
  // Only the first POST reaches away. The redirect is refused before any request goes to other.
  EXPECT_EQ(away.requests().size(), 1u);
  EXPECT_TRUE(other.requests().empty()) << other.requests()[0];
}

TEST(CloudWinHttp, NoListenerIsATransportFailure) {
  std::string base;
  {
    // The inner scope destroys the server, leaving a base URL whose port has no listener when the
    // request is sent.
    LoopbackServer gone("");
    base = gone.base();
  }
  auto http = make_win32_http();
  HttpRequest get{.method = "GET", .url = base + "/v1/health"};
  EXPECT_FALSE(http->send(get).ok());
}

TEST(CloudWinHttp, LoopbackListenerServesOneConnection) {
  auto listening = make_win32_loopback()->listen_loopback();
  ASSERT_TRUE(listening.ok()) << listening.error();
  auto listener = std::move(listening).value();
  EXPECT_EQ(listener->try_accept(), nullptr);  // nothing waiting: returns at once

  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(listener->port());
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string request = "GET /cb?code=1 HTTP/1.1\r\n\r\n";
  send(client, request.data(), static_cast<int>(request.size()), 0);

  std::unique_ptr<LoopbackConnection> conn;
  // try_accept does not block, so the loop polls up to 200 times with 10 ms pauses, about two
  // seconds in all.
  for (int i = 0; i < 200 && !conn; ++i) {
    conn = listener->try_accept();
    if (!conn) Sleep(10);
  }
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->read_once(4096, 5000).value_or(""), request);
  EXPECT_TRUE(conn->write_all("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  // Destroying the connection closes the server side. The answer already written is still waiting
  // for the client's recv.
  conn.reset();
  char buffer[256];
  int n = recv(client, buffer, sizeof(buffer), 0);
  // An n of zero or less (connection closed or an error) gives an empty string, so the comparison
  // fails instead of building a string from a negative length.
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  closesocket(client);
}

}  // namespace
}  // namespace trelk
