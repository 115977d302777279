/*
 * Tests the node access file, node-access.json in a given folder, and the probe call that depends
 * on it. set_node_tokens replaces the file with an object of node keys, and set_node_access adds a
 * typed code under "*". node_token looks a node up by its own key and falls back to "*".
 * has_node_access reports whether the file holds any entry. node_probe reads the token, sends one
 * GET to the agent's probe path through CloudClient, and turns each kind of answer into a value or
 * a message. Outside Windows, written files are kept owner-only.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "api/node_access.hpp"
#include "cloud_support.hpp"
#include "platform/fake/fake_platform.hpp"

namespace trelk {
namespace {

using testing_support::ManualClock;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Reads the file as raw bytes, so the exact JSON text that was written can be compared.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(NodeAccess, LookupFollowsTheFile) {
  TempDir dir;
  const fs::path folder = dir.path() / "app.trelk.client";
  const fs::path file = folder / "node-access.json";

  // Never signed in: no folder, no file.
  EXPECT_FALSE(has_node_access(folder));
  EXPECT_EQ(node_token(folder, "fra-1").error(), "Нет доступа к узлу: войдите в аккаунт");

  ASSERT_TRUE(set_node_tokens(folder, Json::object()).ok());
  EXPECT_EQ(read_all(file), "{}");
  EXPECT_FALSE(has_node_access(folder));
  // Once the file exists, a missing node key gives a different message from the no-file case
  // above. An empty object still counts as no access.
  EXPECT_EQ(node_token(folder, "fra-1").error(), "Нет доступа к этому узлу");

  ASSERT_TRUE(set_node_tokens(folder, Json{{"fra-1", "t-fra"}, {"ams-1", "t-ams"}}).ok());
  // Keys are written sorted and compact, whatever order the input had.
  EXPECT_EQ(read_all(file), R"({"ams-1":"t-ams","fra-1":"t-fra"})");
  EXPECT_TRUE(has_node_access(folder));
  EXPECT_EQ(node_token(folder, "ams-1").value(), "t-ams");
  EXPECT_EQ(node_token(folder, "waw-1").error(), "Нет доступа к этому узлу");

  // A typed code joins the node keys and counts for every other node.
  ASSERT_TRUE(set_node_access(folder, "  code-1234  ").ok());
  EXPECT_EQ(read_all(file), R"({"*":"code-1234","ams-1":"t-ams","fra-1":"t-fra"})");
  EXPECT_EQ(node_token(folder, "fra-1").value(), "t-fra");
  EXPECT_EQ(node_token(folder, "waw-1").value(), "code-1234");

  // A token list from the cloud replaces the file whole, code included.
  ASSERT_TRUE(set_node_tokens(folder, Json{{"fra-1", "t2"}}).ok());
  // So waw-1, which only the old code covered, now has no access.
  EXPECT_EQ(node_token(folder, "waw-1").error(), "Нет доступа к этому узлу");
}

// A file that is not JSON, or that repeats a key, is reported as damaged rather than read. An
// array gives the no-access message. A non-string node value is skipped, so lookup falls back to
// "*", and a non-string "*" gives no token. has_node_access is true for each non-empty object
// here, even when no value is a string.
TEST(NodeAccess, OddFileContents) {
  struct Row {
    const char* name;
    const char* file;
    const char* want_token;  // for node "fra-1"; nullptr when an error is wanted
    const char* want_error;
    bool has_access;
  };
  const Row rows[] = {
      {"not JSON", "{oops", nullptr, "Файл доступа к узлам повреждён", false},
      {"duplicate key", R"({"*":"a","*":"b"})", nullptr, "Файл доступа к узлам повреждён", false},
      {"numeric token falls back to *", R"({"fra-1":42,"*":"star-code"})", "star-code", nullptr,
       true},
      {"only *", R"({"*":"star-code"})", "star-code", nullptr, true},
      {"array", R"(["fra-1"])", nullptr, "Нет доступа к этому узлу", false},
      {"number * and no node key", R"({"*":1})", nullptr, "Нет доступа к этому узлу", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // The file sits directly in the folder handed to node_token, so the folder's own name does not
    // matter.
    write_all(dir.path() / "node-access.json", row.file);
    auto token = node_token(dir.path(), "fra-1");
    if (row.want_token) {
      ASSERT_TRUE(token.ok()) << token.error();
      EXPECT_EQ(token.value(), row.want_token);
    } else {
      ASSERT_FALSE(token.ok());
      EXPECT_EQ(token.error(), row.want_error);
    }
    EXPECT_EQ(has_node_access(dir.path()), row.has_access);
  }
}

// Codes are trimmed of spaces, tabs and newlines, then must be 8 to 128 characters like those
// accepted here: lower-case ASCII letters, digits, dash and underscore. Seven or 129 characters,
// an inner space, a non-ASCII letter or punctuation are refused with the invalid-code message. A
// refused code creates no file. An accepted code returns null and answers for any node.
TEST(NodeAccess, AccessCodeForm) {
  struct Row {
    const char* name;
    std::string code;
    std::optional<std::string> stored;  // nothing: refused
  };
  const Row rows[] = {
      {"7 characters", "abcdefg", std::nullopt},
      {"space inside", "abcd efgh", std::nullopt},
      {"8 with blanks around", " \tabcdefgh \n", "abcdefgh"},
      {"dash and underscore", "ab-cd_ef", "ab-cd_ef"},
      {"128 characters", std::string(128, 'x'), std::string(128, 'x')},
      {"129 characters", std::string(129, 'x'), std::nullopt},
      {"non-ASCII letter", "abcdefgж", std::nullopt},
      {"punctuation", "abcdefg!", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    auto result = set_node_access(dir.path(), row.code);
    if (!row.stored) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "Неверный код доступа");
      EXPECT_FALSE(fs::exists(dir.path() / "node-access.json"));
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_TRUE(result.value().is_null());
    EXPECT_EQ(node_token(dir.path(), "any").value(), *row.stored);
  }
}

// A file that is not an object is dropped in favour of an object holding only the code.
TEST(NodeAccess, CodeReplacesAFileThatIsNotAnObject) {
  TempDir dir;
  write_all(dir.path() / "node-access.json", "[1,2]");
  ASSERT_TRUE(set_node_access(dir.path(), "abcdefgh").ok());
  EXPECT_EQ(read_all(dir.path() / "node-access.json"), R"({"*":"abcdefgh"})");
}

// Both writers reset the file to owner read and write only, even when it already existed with
// every permission bit set.
TEST(NodeAccess, FileIsOwnerOnly) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps the file in the user's own profile; no mode bits";
#else
  TempDir dir;
  write_all(dir.path() / "node-access.json", "{}");
  fs::permissions(dir.path() / "node-access.json", fs::perms::all);  // an old, wide file
  for (int i = 0; i < 2; ++i) {
    if (i == 0) {
      ASSERT_TRUE(set_node_tokens(dir.path(), Json{{"a", "b"}}).ok());
    } else {
      ASSERT_TRUE(set_node_access(dir.path(), "abcdefgh").ok());
    }
    auto perms = fs::status(dir.path() / "node-access.json").permissions();
    EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write);
  }
#endif
}

// Each row answers the probe with a fixed response. A numeric targetMs comes back as a number (20
// as 20.0), and a missing or non-numeric one gives null rather than an error. A 503 is reported
// with its code, while 401 gives the same sign-in message as a missing file. No connection gives
// the not-responding message, and a 200 with no JSON is reported as 502. An agent under none of
// the client's bases is refused as 400 before any request is sent.
TEST(NodeAccess, ProbeAndNodeCallMessages) {
  struct Row {
    const char* name;
    std::optional<HttpResponse> answer;  // nothing: no answer at all
    const char* agent;
    Json want;               // when ok
    const char* want_error;  // when failing
  };
  const Row rows[] = {
      {"fractional", HttpResponse{200, R"({"targetMs":12.5})"}, "https://api.example/node/fra-1",
       Json(12.5), nullptr},
      {"whole", HttpResponse{200, R"({"targetMs":20})"}, "https://api.example/node/fra-1",
       Json(20.0), nullptr},
      {"no targetMs", HttpResponse{200, R"({"other":1})"}, "https://api.example/node/fra-1",
       Json(nullptr), nullptr},
      {"targetMs not a number", HttpResponse{200, R"({"targetMs":"5"})"},
       "https://api.example/node/fra-1", Json(nullptr), nullptr},
      {"503", HttpResponse{503, R"({"error":"busy"})"}, "https://api.example/node/fra-1", Json(),
       "Узел отказал (503)"},
      {"401", HttpResponse{401, ""}, "https://api.example/node/fra-1", Json(),
       "Нет доступа к узлу: войдите в аккаунт"},
      {"no answer", std::nullopt, "https://api.example/node/fra-1", Json(), "Узел не отвечает"},
      {"200 without JSON", HttpResponse{200, ""}, "https://api.example/node/fra-1", Json(),
       "Узел отказал (502)"},
      {"agent outside the bases", HttpResponse{200, "{}"}, "https://node.example", Json(),
       "Узел отказал (400)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    // Every row has a token for fra-1, so each failure comes from the answer, not from the lookup.
    ASSERT_TRUE(set_node_tokens(dir.path(), Json{{"fra-1", "tok-fra"}}).ok());
    auto fake = make_fake_platform();
    fake.http->respond = [&](const HttpRequest&) -> Result<HttpResponse> {
      if (!row.answer) return Result<HttpResponse>::failure("connection refused");
      return *row.answer;
    };
    ManualClock clock;
    CloudClient cloud(*fake.http, clock, {"https://api.example", "https://alt.example", ""});
    auto result = node_probe(cloud, dir.path(), "fra-1", row.agent);
    if (row.want_error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), row.want_error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value(), row.want);
    }
    auto requests = fake.http->requests();
    // A request goes out only for agents under a base: one GET to the agent URL plus /v1/probe,
    // with the node token as its only header and no body.
    if (std::string(row.agent).starts_with("https://api.example")) {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, "GET");
      EXPECT_EQ(requests[0].url, std::string(row.agent) + "/v1/probe");
      ASSERT_EQ(requests[0].headers.size(), 1u);
      EXPECT_EQ(requests[0].headers[0], (Header{"X-TK-Token", "tok-fra"}));
      EXPECT_FALSE(requests[0].body.has_value());
    } else {
      EXPECT_TRUE(requests.empty());
    }
  }
}

// With no token file, the probe fails with the sign-in message before any HTTP request is made.
TEST(NodeAccess, ProbeWithoutTokenSendsNothing) {
  TempDir dir;
  auto fake = make_fake_platform();
  ManualClock clock;
  CloudClient cloud(*fake.http, clock, {"https://api.example", "https://alt.example", ""});
  auto result = node_probe(cloud, dir.path(), "fra-1", "https://api.example/node/fra-1");
  EXPECT_EQ(result.error(), "Нет доступа к узлу: войдите в аккаунт");
  EXPECT_TRUE(fake.http->requests().empty());
}

}  // namespace
}  // namespace trelk
