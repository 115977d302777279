#include <gtest/gtest.h>

#include "api/cloud_client.hpp"
#include "cloud_support.hpp"
#include "platform/fake/fake_platform.hpp"

namespace trelk {
namespace {

using testing_support::ManualClock;

CloudConfig lookalike_config() {
  return CloudConfig{"https://api.example", "https://alt.example", ""};
}

TEST(ApiClient, ErrorTextHasSortedKeysAndTakesServerStrings) {
  Json body{{"error", "unauthorized"}, {"message", "Войдите снова"}, {"other", 1}};
  EXPECT_EQ(api_error_json(401, &body),
            R"({"error":"unauthorized","message":"Войдите снова","status":401})");
  EXPECT_EQ(api_error_json(0), R"({"error":"network","message":"","status":0})");
  Json wrong_types{{"error", 5}, {"message", nullptr}};
  EXPECT_EQ(api_error_json(502, &wrong_types), R"({"error":"network","message":"","status":502})");
}

TEST(ApiClient, RefusedRequestsSendNothing) {
  struct Row {
    const char* name;
    const char* method;
    const char* path;  // api_call path, or a full URL for request_json when it starts "http"
    const char* header_value;
  };
  const Row rows[] = {
      {"path under /v2", "GET", "/v2/x", nullptr},
      {"path without leading slash", "GET", "v1/x", nullptr},
      {"dot-dot in path", "GET", "/v1/../x", nullptr},
      {"lookalike host", "GET", "https://api.example.evil.net/v1/x", nullptr},
      {"base followed by userinfo", "GET", "https://api.example@evil.net/v1/x", nullptr},
      {"unknown base", "GET", "https://evil.net/v1/x", nullptr},
      {"method with request-line break", "GET /x HTTP/1.1\r\nX: y\r\n", "/v1/x", nullptr},
      {"method with space", "GE T", "/v1/x", nullptr},
      {"empty method", "", "/v1/x", nullptr},
      {"path with CR LF", "GET", "/v1/x\r\nHost: evil", nullptr},
      {"header value with CR LF", "GET", "https://api.example/v1/x", "t\r\nX-Evil: 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto fake = make_fake_platform();
    ManualClock clock;
    CloudClient cloud(*fake.http, clock, lookalike_config());
    std::string path = row.path;
    Result<Json> result = Json();
    if (path.starts_with("http")) {
      std::optional<Header> header;
      if (row.header_value) header = Header{"X-TK-Token", row.header_value};
      result = cloud.request_json(row.method, path, header, Json());
    } else {
      result = cloud.api_call(row.method, path, std::nullopt, Json());
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), R"({"error":"network","message":"","status":400})");
    EXPECT_TRUE(fake.http->requests().empty());
  }
}

TEST(ApiClient, BaseEndsAtPathQueryOrEnd) {
  auto fake = make_fake_platform();
  fake.http->respond = [](const HttpRequest&) { return HttpResponse{200, "{}"}; };
  ManualClock clock;
  CloudClient cloud(*fake.http, clock, lookalike_config());
  for (const char* url : {"https://api.example", "https://api.example/v1/x",
                          "https://api.example?x=1", "https://alt.example/node/fra-1/v1/probe"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(cloud.request_json("GET", url, std::nullopt, Json()).ok());
  }
  EXPECT_EQ(fake.http->requests().size(), 4u);
}

TEST(ApiClient, NeitherBaseReachableGivesNetworkError) {
  auto fake = make_fake_platform();  // every request fails in transport
  ManualClock clock;
  CloudClient cloud(*fake.http, clock, lookalike_config());
  auto result = cloud.api_call("GET", "/v1/me", std::nullopt, Json());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), R"({"error":"network","message":"","status":0})");
  // Two health checks, then one attempt on each base.
  auto requests = fake.http->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].url, "https://api.example/v1/me");
  EXPECT_EQ(requests[3].url, "https://alt.example/v1/me");
}

TEST(ApiClient, EnvironmentOverridesBasesAndCaFile) {
  std::map<std::string, std::string> env = {{"TRELK_API_BASE", "https://127.0.0.1:8443/"},
                                            {"TRELK_CA_FILE", "/tmp/ca.pem"}};
  auto config = cloud_config_from_env([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(config.primary, "https://127.0.0.1:8443");
  EXPECT_EQ(config.alternate, kAlternateBase);
  EXPECT_EQ(config.extra_ca_file, "/tmp/ca.pem");
}

}  // namespace
}  // namespace trelk
