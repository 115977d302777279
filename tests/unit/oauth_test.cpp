#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "api/cloud_client.hpp"
#include "api/oauth.hpp"
#include "cloud_support.hpp"
#include "platform/fake/fake_platform.hpp"

namespace trelk {
namespace {

using testing_support::ManualClock;

constexpr const char* kBase = "https://api.example";

// The fake browser: reads the port and state from the start URL, then sends the
// listed requests to the call-back listener, with "{state}" filled in.
struct Browser {
  FakeLoopback& loopback;
  std::vector<std::string> paths;
  std::string state;
  std::vector<std::future<std::string>> answers;

  void open(const std::string& url) {
    std::smatch m;
    static const std::regex start(
        R"(^https://api\.example/v1/auth/google/start\?redirect=http%3A%2F%2F127\.0\.0\.1%3A(\d+)%2Fcb&state=([0-9a-f]{32})$)");
    ASSERT_TRUE(std::regex_match(url, m, start)) << url;
    auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    state = m[2];
    for (std::string path : paths) {
      if (auto at = path.find("{state}"); at != std::string::npos) path.replace(at, 7, state);
      auto answer = loopback.connect(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      ASSERT_TRUE(answer.has_value());
      answers.push_back(std::move(*answer));
    }
  }
};

// Bundles the fakes, a manual clock, and the base and random providers. Tests reset base or
// replace random before calling run, to drive those branches.
struct SignInRun {
  FakePlatform fake = make_fake_platform();
  ManualClock clock;
  std::optional<std::string> base = kBase;
  std::optional<std::array<std::uint8_t, 16>> random = std::array<std::uint8_t, 16>{};

  // The lambdas capture this, so the providers read base and random at call time, after a test has
  // changed them.
  Result<std::string> run(const std::string& provider) {
    SignInDeps deps{*fake.loopback, *fake.shell, clock, [this] { return base; },
                    [this] { return random; }};
    return oauth_login(provider, deps);
  }
};

// Builds the exact error text oauth_login is expected to return for a status and an error code.
std::string failure(int status, const char* error) {
  Json body{{"error", error}};
  return api_error_json(status, &body);
}

// Query values decode + as a space and %XX as a byte. A malformed escape stays literal, and a lone
// %ff that is not valid UTF-8 becomes the replacement character. A repeated key keeps its last
// value, a part with no '=' is dropped, an empty key or value is kept, and only the first '='
// splits a part.
TEST(SignIn, QueryDecoding) {
  struct Row {
    const char* query;
    std::map<std::string, std::string> want;
  };
  const Row rows[] = {
      {"code=a%2Bb+c", {{"code", "a+b c"}}},
      {"code=%zz%4", {{"code", "%zz%4"}}},
      {"x=%e2%82%AC", {{"x", "€"}}},
      {"x=%ff", {{"x", "\xEF\xBF\xBD"}}},
      {"a=1&a=2&flag&=empty&b=", {{"a", "2"}, {"", "empty"}, {"b", ""}}},
      {"k=v=w", {{"k", "v=w"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(parse_query(row.query), row.want);
  }
  // Letters, digits and -_.~ pass through unchanged. Everything else becomes an upper-case %XX,
  // including each UTF-8 byte of é.
  EXPECT_EQ(percent_encode("http://127.0.0.1:5/cb -_.~é"),
            "http%3A%2F%2F127.0.0.1%3A5%2Fcb%20-_.~%C3%A9");
}

// The state must match the one in the start URL. A wrong or missing state, or a call-back with
// neither code nor error, fails with 400 auth_failed, and a provider error is passed on as the
// error code. Requests to other paths, or to /cb with no query, get kRefusal and the wait goes on,
// so the third request still signs in.
TEST(SignIn, CallBacks) {
  const std::string ok_page = answer_page(true);
  const std::string fail_page = answer_page(false);
  struct Row {
    const char* name;
    std::vector<std::string> paths;
    std::optional<std::string> want_code;
    std::string want_error;
    std::vector<std::string> want_answers;
  };
  const Row rows[] = {
      {"code and state", {"/cb?code=abc&state={state}"}, "abc", "", {ok_page}},
      {"encoded code", {"/cb?state={state}&code=a%2Bb+c"}, "a+b c", "", {ok_page}},
      {"wrong state",
       {"/cb?code=abc&state=0123"},
       std::nullopt,
       failure(400, "auth_failed"),
       {fail_page}},
      {"no state", {"/cb?code=abc"}, std::nullopt, failure(400, "auth_failed"), {fail_page}},
      {"provider refused",
       {"/cb?state={state}&error=access_denied"},
       std::nullopt,
       failure(400, "access_denied"),
       {fail_page}},
      {"no code, no error",
       {"/cb?state={state}"},
       std::nullopt,
       failure(400, "auth_failed"),
       {fail_page}},
      {"other paths are refused and the wait goes on",
       {"/cb", "/favicon.ico", "/cb?code=xyz&state={state}"},
       "xyz",
       "",
       {std::string(kRefusal), std::string(kRefusal), ok_page}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SignInRun run;
    Browser browser{*run.fake.loopback, row.paths, "", {}};
    run.fake.shell->on_open = [&](const std::string& url) { browser.open(url); };
    auto result = run.run("google");
    if (row.want_code) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value(), *row.want_code);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), row.want_error);
    }
    // Every request the browser sent must have been answered, in order, with the expected page.
    ASSERT_EQ(browser.answers.size(), row.want_answers.size());
    for (std::size_t i = 0; i < browser.answers.size(); ++i) {
      EXPECT_EQ(browser.answers[i].get(), row.want_answers[i]) << "answer " << i;
    }
  }
}

// Content-Length must equal the body's size in bytes, which for this UTF-8 text is not its count
// of characters.
TEST(SignIn, AnswerPageHead) {
  std::string answer = answer_page(true);
  auto split = answer.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos);
  std::string page = answer.substr(split + 4);
  EXPECT_EQ(answer.substr(0, split + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(page.find("<title>trelk</title>"), std::string::npos);
  EXPECT_NE(page.find("Готово! Можно вернуться в trelk."), std::string::npos);
  EXPECT_NE(answer_page(false).find("Вход не выполнен. Вернитесь в trelk и попробуйте ещё раз."),
            std::string::npos);
}

// Provider names are matched exactly, so a capitalised or unknown name fails with 400 network
// before the browser opens. A listener that cannot bind, or a missing base, fails with status 0.
// If nobody calls back, the wait ends after 1200 polls of 150 ms, 180 s on the manual clock, with
// 408 auth_canceled.
TEST(SignIn, EndsWithoutACallBack) {
  struct Row {
    const char* name;
    const char* provider;
    bool fail_listen;
    bool no_base;
    std::string want_error;
    bool opens;
  };
  const Row rows[] = {
      {"capitalised provider", "Steam", false, false, failure(400, "network"), false},
      {"unknown provider", "github", false, false, failure(400, "network"), false},
      {"no listener", "steam", true, false, failure(0, "network"), false},
      {"no base answered", "steam", false, true, failure(0, "network"), false},
      {"nobody comes back", "steam", false, false, failure(408, "auth_canceled"), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SignInRun run;
    run.fake.loopback->fail_listen = row.fail_listen;
    if (row.no_base) run.base.reset();
    auto result = run.run(row.provider);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), row.want_error);
    EXPECT_EQ(run.fake.shell->opened.size(), row.opens ? 1u : 0u);
    if (row.opens) {
      // Three minutes of 150 ms polls, on the injected clock.
      EXPECT_GE(run.clock.elapsed(), std::chrono::seconds(180));
      EXPECT_LT(run.clock.elapsed(), std::chrono::seconds(181));
      EXPECT_EQ(run.fake.loopback->accept_attempts(), 1200);
    }
  }
}

// The 16 random bytes become the state as 32 lower-case hex digits in byte order: 00 01 ab ff … 10
// gives 0001abff…10.
TEST(SignIn, StateIsFreshRandomHex) {
  SignInRun run;
  run.random =
      std::array<std::uint8_t, 16>{0x00, 0x01, 0xab, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  run.run("steam");
  ASSERT_EQ(run.fake.shell->opened.size(), 1u);
  EXPECT_TRUE(run.fake.shell->opened[0].ends_with("&state=0001abff000000000000000000000010"));

  // Two draws from the system source are expected to differ.
  auto a = system_random_16();
  auto b = system_random_16();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace trelk
