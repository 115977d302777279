// WinHTTP's pinned mode under Wine, against the loopback HTTPS server with a
// self-signed certificate that ctest starts beside this binary
// (tests/windows/pin_server.py; TRELK_PIN_SERVER names its "PORT SHA256" file).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/win32/cloud_win32.hpp"

namespace trelk {
namespace {

struct PinServer {
  std::string base;
  std::string sha256;
  std::string log_path;
};

std::optional<PinServer> pin_server() {
  const char* info = std::getenv("TRELK_PIN_SERVER");
  if (!info) return std::nullopt;
  std::ifstream in(info);
  int port = 0;
  PinServer s;
  if (!(in >> port >> s.sha256)) return std::nullopt;
  s.base = "https://127.0.0.1:" + std::to_string(port);
  std::string folder(info);
  s.log_path = folder.substr(0, folder.find_last_of("/\\") + 1) + "requests.log";
  return s;
}

std::vector<std::string> requests(const PinServer& s) {
  std::ifstream in(s.log_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PinnedWinHttp, SelfSignedServerPassesOnlyWithItsOwnFingerprint) {
  auto server = pin_server();
  if (!server) GTEST_SKIP() << "TRELK_PIN_SERVER is not set: run through ctest";
  auto http = make_win32_http();
  auto probe = [&](const std::string& pin) {
    return http->send({.method = "GET",
                       .url = server->base + "/v1/probe",
                       .headers = {{"X-TK-Token", "own-" + pin.substr(0, 8)}},
                       .pinned_sha256 = pin});
  };
  const std::size_t before = requests(*server).size();

  // Unpinned, the self-signed certificate fails WinHTTP's own checks.
  EXPECT_FALSE(http->send({.method = "GET", .url = server->base + "/v1/probe"}).ok());

  auto pinned = probe(server->sha256);
  ASSERT_TRUE(pinned.ok()) << pinned.error();
  EXPECT_EQ(pinned.value().status, 200);
  EXPECT_EQ(pinned.value().body, "{\"targetMs\":12.5}");
  ASSERT_TRUE(probe(server->sha256).ok()) << "a second call, on a kept connection or a new one";

  std::string wrong = server->sha256;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  auto refused = probe(wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kPinMismatch);

  // The server saw the two pinned calls with the right fingerprint. (Wine's
  // WinHTTP still sends a request whose handle its callback closed, so whether
  // the third reached it is not asserted here; the answer is refused either way.)
  auto seen = requests(*server);
  ASSERT_GE(seen.size(), before + 2);
  EXPECT_EQ(seen[before], "GET /v1/probe own-" + server->sha256.substr(0, 8));
}

TEST(PinnedWinHttp, PlainHttpIsNeverPinned) {
  auto http = make_win32_http();
  auto refused = http->send({.method = "GET",
                             .url = "http://127.0.0.1:9/v1/probe",
                             .pinned_sha256 = std::string(64, 'a')});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kPinMismatch);
}

}  // namespace
}  // namespace trelk
