// Invite codes of the player's own relays, and what adding one leaves on disk.
#include <gtest/gtest.h>

#include <fstream>

#include "api/node_access.hpp"
#include "api/own_nodes.hpp"
#include "cloud_support.hpp"
#include "core/base64.hpp"

namespace trelk {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// Passed in as the publicKey member and expected back unchanged from both parse_invite and
// add_own_node, so the key text is kept exactly as given.
const char* kKey = "ZmFrZS1yZWxheS1wdWJsaWMta2V5LTMyLWJ5dGVzLi4=";  // 32 bytes
// Sixty-four lower-case hex digits is the form the sha256 check accepts; the bad-field rows change
// its length, its case or its letters one at a time.
const std::string kSha(64, 'a');

// A version 1 invite with every member the parser requires. Tests copy it and change or erase one
// member, so each failure has a single cause.
Json good_fields() {
  return Json{{"v", 1},
              {"name", "my-vps.fra"},
              {"agent", "https://203.0.113.7:8443"},
              {"token", "tok_0123456789abcdef"},
              {"sha256", kSha},
              {"publicKey", kKey},
              {"endpoint", "203.0.113.7:51820"}};
}

// Turns standard base64 into the unpadded URL-safe form: '+' becomes '-', '/' becomes '_', and
// trailing '=' are dropped. For example, output ending in "ab+/==" ends up as "ab-_".
std::string b64url(const std::string& bytes) {
  std::string s = base64_encode(bytes);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Builds a code the way the parser expects it: the fixed prefix, then the URL-safe base64 of the
// JSON text.
std::string code_of(const Json& fields) {
  return "trelk-node:" + b64url(to_text(fields));
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OwnNodeInvite, GoodCodeGivesEveryField) {
  // Spaces before the code and a newline after it are accepted, so surrounding whitespace is
  // trimmed before the prefix is checked.
  auto invite = parse_invite("  " + code_of(good_fields()) + "\n");
  ASSERT_TRUE(invite.ok()) << invite.error();
  EXPECT_EQ(invite.value().name, "my-vps.fra");
  EXPECT_EQ(invite.value().agent, "https://203.0.113.7:8443");
  EXPECT_EQ(invite.value().token, "tok_0123456789abcdef");
  EXPECT_EQ(invite.value().sha256, kSha);
  EXPECT_EQ(invite.value().public_key, kKey);
  EXPECT_EQ(invite.value().endpoint, "203.0.113.7:51820");
  // A member a later relay adds is ignored, as every reader here does.
  Json more = good_fields();
  more["note"] = "x";
  EXPECT_TRUE(parse_invite(code_of(more)).ok());
  // A host name in agent and a bracketed IPv6 endpoint are both valid, so neither check is limited
  // to IPv4 literals.
  Json named = good_fields();
  named["agent"] = "https://relay.example.org";
  named["endpoint"] = "[2001:db8::7]:51820";
  EXPECT_TRUE(parse_invite(code_of(named)).ok());
}

TEST(OwnNodeInvite, EachBadFieldHasItsOwnMessage) {
  // Each row changes one member of the good fields and names the exact message expected.
  struct Row {
    const char* name;
    const char* key;
    Json value;  // null: the member is removed
    const char* want;
  };
  // A member with the wrong type gets the same message as a missing one (see "name not text"). Any
  // "v" other than the number 1, including the text "1", gets the version message rather than the
  // generic bad-field one.
  const Row rows[] = {
      {"unknown version", "v", 2, "Код узла другой версии: обновите trelk"},
      {"version as text", "v", "1", "Код узла другой версии: обновите trelk"},
      {"no version", "v", nullptr, "В коде узла нет поля «v»"},
      {"no name", "name", nullptr, "В коде узла нет поля «name»"},
      {"name not text", "name", 5, "В коде узла нет поля «name»"},
      {"empty name", "name", "", "Неверное поле «name» в коде узла"},
      {"name too long", "name", std::string(33, 'n'), "Неверное поле «name» в коде узла"},
      {"name with a slash", "name", "a/b", "Неверное поле «name» в коде узла"},
      {"name with ..", "name", "a..b", "Неверное поле «name» в коде узла"},
      {"no agent", "agent", nullptr, "В коде узла нет поля «agent»"},
      {"agent over http", "agent", "http://203.0.113.7:8443",
       "Адрес агента в коде узла должен начинаться с https://"},
      {"agent with trailing slash", "agent", "https://203.0.113.7:8443/",
       "Неверное поле «agent» в коде узла"},
      {"agent with a user", "agent", "https://u@203.0.113.7", "Неверное поле «agent» в коде узла"},
      {"agent with a path", "agent", "https://203.0.113.7/x", "Неверное поле «agent» в коде узла"},
      {"agent port 0", "agent", "https://203.0.113.7:0", "Неверное поле «agent» в коде узла"},
      {"agent port too big", "agent", "https://203.0.113.7:65536",
       "Неверное поле «agent» в коде узла"},
      {"no token", "token", nullptr, "В коде узла нет поля «token»"},
      {"short token", "token", "short", "Неверное поле «token» в коде узла"},
      {"token with a space", "token", "tok 0123456789abcdef", "Неверное поле «token» в коде узла"},
      {"no sha256", "sha256", nullptr, "В коде узла нет поля «sha256»"},
      {"upper-case hex", "sha256", std::string(64, 'A'), "Неверное поле «sha256» в коде узла"},
      {"short hex", "sha256", std::string(63, 'a'), "Неверное поле «sha256» в коде узла"},
      {"not hex", "sha256", std::string(64, 'g'), "Неверное поле «sha256» в коде узла"},
      {"no key", "publicKey", nullptr, "В коде узла нет поля «publicKey»"},
      {"key of 31 bytes", "publicKey", base64_encode(std::string(31, 'k')),
       "Неверное поле «publicKey» в коде узла"},
      {"key not base64", "publicKey", std::string(43, '*') + "=",
       "Неверное поле «publicKey» в коде узла"},
      {"no endpoint", "endpoint", nullptr, "В коде узла нет поля «endpoint»"},
      {"endpoint without port", "endpoint", "203.0.113.7", "Неверное поле «endpoint» в коде узла"},
      {"endpoint with a path", "endpoint", "203.0.113.7:51820/x",
       "Неверное поле «endpoint» в коде узла"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the full good set, so exactly one member differs from a valid code.
    Json fields = good_fields();
    // A null value means erase the member; storing JSON null would test a different case.
    if (row.value.is_null()) {
      fields.erase(row.key);
    } else {
      fields[row.key] = row.value;
    }
    auto invite = parse_invite(code_of(fields));
    ASSERT_FALSE(invite.ok());
    EXPECT_EQ(invite.error(), row.want);
    // Every bad-field failure is reported with the bad-input kind, on top of its own text.
    EXPECT_EQ(invite.kind(), ErrorKind::BadInput);
  }
}

TEST(OwnNodeInvite, DamagedCodes) {
  // The correctly encoded body without its prefix; the rows below damage it or wrap it.
  const std::string body = b64url(to_text(good_fields()));
  struct Row {
    const char* name;
    std::string code;
    const char* want;
  };
  // Anything without the exact prefix gets the not-a-code message. After a correct prefix, an
  // empty body, '=' padding, truncation, standard-alphabet base64, a JSON array, non-JSON text and
  // a repeated member all get the damaged-code message. So padding and duplicate keys are rejected
  // rather than tolerated.
  const Row rows[] = {
      {"no prefix", body, "Это не код узла trelk"},
      {"another prefix", "trelk-peer:" + body, "Это не код узла trelk"},
      {"empty", "trelk-node:", "Код узла повреждён"},
      {"padded", "trelk-node:" + base64_encode(to_text(good_fields())), "Код узла повреждён"},
      {"cut short", "trelk-node:" + body.substr(0, body.size() - 7), "Код узла повреждён"},
      {"standard alphabet", "trelk-node:" + base64_encode("{\"v\":1}>?"), "Код узла повреждён"},
      {"not an object", "trelk-node:" + b64url("[1,2]"), "Код узла повреждён"},
      {"not JSON", "trelk-node:" + b64url("v=1"), "Код узла повреждён"},
      {"repeated member", "trelk-node:" + b64url(R"({"v":1,"v":1})"), "Код узла повреждён"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto invite = parse_invite(row.code);
    ASSERT_FALSE(invite.ok());
    EXPECT_EQ(invite.error(), row.want);
  }
}

TEST(OwnNodes, AddingStoresPinAndTokenAndTheCloudListKeepsThem) {
  TempDir dir;
  const fs::path folder = dir.path() / "app.trelk.client";

  // A code that fails to parse must leave the folder without node-access.json.
  auto bad = add_own_node(folder, "trelk-node:xyz");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(fs::exists(folder / "node-access.json")) << "a bad code stores nothing";

  // A cloud token is stored first, so the test can show that adding an own node merges into the
  // token file instead of overwriting it.
  ASSERT_TRUE(set_node_tokens(folder, Json{{"fra-1", "t-fra"}}).ok());
  auto added = add_own_node(folder, code_of(good_fields()));
  ASSERT_TRUE(added.ok()) << added.error();
  // The stored record gets the id "own-" followed by the name and carries every invite field
  // except the token.
  EXPECT_EQ(added.value(), (Json{{"agent", "https://203.0.113.7:8443"},
                                 {"endpoint", "203.0.113.7:51820"},
                                 {"id", "own-my-vps.fra"},
                                 {"name", "my-vps.fra"},
                                 {"publicKey", kKey},
                                 {"sha256", kSha}}));
  EXPECT_EQ(node_token(folder, "own-my-vps.fra").value(), "tok_0123456789abcdef");
  EXPECT_EQ(node_token(folder, "fra-1").value(), "t-fra");
  EXPECT_EQ(read_all(folder / "own-nodes.json").find("tok_"), std::string::npos)
      << "the token lives only in node-access.json";

  // The pin is found for a URL whose scheme, host and port equal the stored agent; a path after
  // that is allowed.
  auto pin = own_pin_for(folder, "https://203.0.113.7:8443/v1/probe");
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(pin->sha256, kSha);
  // A longer port and a host that only begins with the agent's host both miss, so the match must
  // end exactly where the agent text ends.
  EXPECT_FALSE(own_pin_for(folder, "https://203.0.113.7:84430/v1/probe").has_value());
  EXPECT_FALSE(own_pin_for(folder, "https://203.0.113.7:8443.evil.example/").has_value());

  // The cloud's list replaces its own nodes' tokens, signing out empties them, and
  // the own node's token stays through both.
  ASSERT_TRUE(set_node_tokens(folder, Json{{"ams-1", "t-ams"}}).ok());
  // The token file is compact JSON with sorted keys. The new cloud list replaced fra-1 with ams-1,
  // and the own-node token was carried over.
  EXPECT_EQ(read_all(folder / "node-access.json"),
            R"({"ams-1":"t-ams","own-my-vps.fra":"tok_0123456789abcdef"})");
  ASSERT_TRUE(set_node_tokens(folder, Json::object()).ok());
  EXPECT_EQ(node_token(folder, "own-my-vps.fra").value(), "tok_0123456789abcdef");

  // A fresh code for the same name replaces the token.
  Json again = good_fields();
  again["token"] = "tok_fedcba9876543210";
  // The same name gives the same id, so the record and token are replaced rather than added as a
  // second node.
  ASSERT_TRUE(add_own_node(folder, code_of(again)).ok());
  EXPECT_EQ(node_token(folder, "own-my-vps.fra").value(), "tok_fedcba9876543210");
  EXPECT_EQ(own_node_records(folder).size(), 1u);

  // A cloud node's id is not an own node, so removing it is refused.
  EXPECT_EQ(remove_own_node(folder, "fra-1").error(), "Такого своего узла нет");
  ASSERT_TRUE(remove_own_node(folder, "own-my-vps.fra").ok());
  // Removing the own node also drops its token, so lookup now reports no access.
  EXPECT_EQ(node_token(folder, "own-my-vps.fra").error(), "Нет доступа к этому узлу");
  EXPECT_FALSE(own_pin_for(folder, "https://203.0.113.7:8443/v1/probe").has_value());
  EXPECT_EQ(own_node_records(folder), Json::array());
}

// The page names the agent of every call; an own node's token must still reach
// only the agent stored with it, where calls are pinned to its certificate.
TEST(OwnNodes, TheTokenGoesOnlyToTheNodesOwnAgent) {
  TempDir dir;
  const fs::path folder = dir.path() / "app.trelk.client";
  ASSERT_TRUE(set_node_tokens(folder, Json{{"fra-1", "t-fra"}}).ok());
  ASSERT_TRUE(add_own_node(folder, code_of(good_fields())).ok());
  // Each case asks for a node's token while naming the agent the call goes to.
  struct Case {
    const char* node;
    const char* agent;
    const char* want;  // the token, or the message
  } cases[] = {
      {"own-my-vps.fra", "https://203.0.113.7:8443", "tok_0123456789abcdef"},
      {"own-my-vps.fra", "https://cloud.example/node/fra-1", "Такого своего узла нет"},
      {"own-my-vps.fra", "https://203.0.113.7:8443/", "Такого своего узла нет"},
      {"own-other", "https://203.0.113.7:8443", "Такого своего узла нет"},
      {"fra-1", "https://cloud.example/node/fra-1", "t-fra"},
  };
  // Here the own node's token comes back only when the given agent equals its stored agent
  // character for character. A trailing slash, a cloud agent or an unknown own id all get the
  // no-such-own-node text, while the cloud node fra-1 still gets its token for its cloud agent.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + c.agent);
    auto token = node_token_for(folder, c.node, c.agent);
    // The Result tests as true on success, so want is compared with either the token or the error
    // text.
    EXPECT_EQ(token ? token.value() : token.error(), c.want);
  }
}

}  // namespace
}  // namespace trelk
