// The connect flow against fakes: the key file, the node's peer answer, the
// service-first rule, the learn cycle and the self-test's report.
#include <gtest/gtest.h>

#include <fstream>

#include "api/cloud_client.hpp"
#include "api/node_access.hpp"
#include "cloud_support.hpp"
#include "core/base64.hpp"
#include "core/paths.hpp"
#include "link/connect.hpp"
#include "link/keypair.hpp"
#include "link/self_test.hpp"
#include "platform/fake/fake_platform.hpp"
#include "service/protocol.hpp"

namespace trelk {
namespace {

using testing_support::ManualClock;
using testing_support::TempDir;
namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string hex_bytes(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(LinkKeys, PublicKeyIsX25519OfTheClampedKey) {
  // RFC 7748, section 6.1 (Alice); the vector's key is not clamped already.
  auto pub =
      x25519_public(hex_bytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, hex_bytes("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_FALSE(x25519_public(std::string(31, 'k')));
}

TEST(LinkKeys, KeyFileIsCreatedReusedAndReplaced) {
  TempDir dir;
  const fs::path folder = dir.path() / "app.trelk.client";
  const fs::path file = folder / "wg.key";

  // None yet: the folder and a key of 44 characters appear, owner-only.
  auto first = load_keypair(folder);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(read_all(file), first.value().private_key);
  EXPECT_EQ(first.value().private_key.size(), 44u);
  EXPECT_EQ(base64_decode(first.value().private_key)->size(), 32u);
  EXPECT_EQ(first.value().public_key.size(), 44u);
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_FALSE(fs::exists(folder / "wg.key.new"));

  // Reused as it is.
  auto again = load_keypair(folder);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().private_key, first.value().private_key);
  EXPECT_EQ(again.value().public_key, first.value().public_key);

  // A line feed after the text is no reason for a new key.
  write_all(file, first.value().private_key + "\r\n");
  EXPECT_EQ(load_keypair(folder).value().public_key, first.value().public_key);

  // 31 bytes of key, or no Base64 at all: a fresh key in its place.
  for (const std::string& bad : {base64_encode(std::string(31, 'k')), std::string("not a key")}) {
    SCOPED_TRACE(bad);
    write_all(file, bad);
    auto replaced = load_keypair(folder);
    ASSERT_TRUE(replaced.ok());
    EXPECT_NE(replaced.value().private_key, first.value().private_key);
    EXPECT_EQ(read_all(file), replaced.value().private_key);
  }
}

TEST(LinkKeys, UnwritableFolderGivesTheIoError) {
  TempDir dir;
  write_all(dir.path() / "plain-file", "x");
  auto keys = load_keypair(dir.path() / "plain-file" / "app.trelk.client");
  ASSERT_FALSE(keys.ok());
  EXPECT_NE(keys.error().find("(код "), std::string::npos) << keys.error();
}

// A node agent under the cloud's base, answering /v1/peer with `peer` and
// /v1/allow with `allow_status`.
struct NodeFixture {
  FakePlatform fake = make_fake_platform();
  ManualClock clock;
  std::unique_ptr<CloudClient> cloud;
  TempDir dir;
  fs::path folder = dir.path() / "app.trelk.client";
  const std::string agent = "https://api.example/node/fra-1";
  Json peer;
  int allow_status = 200;

  NodeFixture() {
    fake.http->respond = [this](const HttpRequest& r) -> Result<HttpResponse> {
      if (r.url == agent + "/v1/peer") return HttpResponse{200, to_text(peer)};
      if (r.url == agent + "/v1/allow") return HttpResponse{allow_status, "{}"};
      return HttpResponse{404, "{}"};
    };
    cloud = std::make_unique<CloudClient>(
        *fake.http, clock, CloudConfig{"https://api.example", "https://alt.example", ""});
    set_node_tokens(folder, Json{{"fra-1", "tok"}});
  }
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : fake.http->requests()) out.push_back(r.method + " " + r.url);
    return out;
  }
  Result<TunnelConfig> request(const std::string& node, std::vector<std::string> groups) {
    return peer_request(*cloud, folder, node, agent, groups);
  }
};

Json full_peer() {
  return Json{{"address", "10.8.0.2"},
              {"gateway", "10.8.0.1"},
              {"serverPublicKey", "SK"},
              {"endpoint", "198.18.0.1:51820"}};
}

TEST(LinkPeer, MissingFieldsAreReportedInOrder) {
  struct Row {
    const char* name;
    std::vector<const char*> drop;
    Json replace;  // merged into the answer
    const char* want;
  };
  const Row rows[] = {
      {"no address", {"address"}, Json::object(), "Нет адреса"},
      {"all missing: the address first",
       {"address", "gateway", "serverPublicKey", "endpoint"},
       Json::object(),
       "Нет адреса"},
      {"gateway a number", {}, Json{{"gateway", 1}}, "Нет шлюза"},
      {"no server key and no endpoint",
       {"serverPublicKey", "endpoint"},
       Json::object(),
       "Нет ключа узла"},
      {"endpoint null", {}, Json{{"endpoint", nullptr}}, "Нет адреса узла"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NodeFixture node;
    node.peer = full_peer();
    for (const char* key : row.drop) node.peer.erase(key);
    node.peer.update(row.replace);
    auto config = node.request("fra-1", {"riot"});
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error(), row.want);
  }
}

TEST(LinkPeer, PrefixesComeFromGroupsOrTheList) {
  struct Row {
    const char* name;
    Json extra;
    std::vector<std::string> groups;
    std::vector<std::string> want;
  };
  const Json groups{{"riot", {"198.18.2.0/24", "198.18.1.0/24"}},
                    {"discord", {"198.18.1.0/24", 7}},
                    {"odd", "198.18.9.0/24"}};
  const Row rows[] = {
      {"groups sorted, each once",
       Json{{"groups", groups}},
       {"riot", "discord"},
       {"198.18.1.0/24", "198.18.2.0/24"}},
      {"unknown and non-array groups add nothing",
       Json{{"groups", groups}},
       {"lol", "odd", "discord"},
       {"198.18.1.0/24"}},
      {"groups beat prefixes",
       Json{{"groups", groups}, {"prefixes", {"198.18.7.0/24"}}},
       {"discord"},
       {"198.18.1.0/24"}},
      {"prefixes in the node's order",
       Json{{"prefixes", {"198.18.3.0/24", 1, "198.18.0.0/24"}}},
       {"riot"},
       {"198.18.3.0/24", "198.18.0.0/24"}},
      {"groups not an object: prefixes",
       Json{{"groups", {1}}, {"prefixes", {"198.18.4.0/24"}}},
       {"riot"},
       {"198.18.4.0/24"}},
      {"neither", Json::object(), {"riot"}, {}},
      // A node routes public destinations; the player's LAN is never its to take.
      {"only public prefixes",
       Json{{"prefixes",
             {"10.0.0.0/8", "192.168.0.0/16", "172.0.0.0/8", "198.18.5.0/24", "127.0.0.1", "x"}}},
       {"riot"},
       {"198.18.5.0/24", "x"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NodeFixture node;
    node.peer = full_peer();
    node.peer.update(row.extra);
    auto config = node.request("fra-1", row.groups);
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config.value().prefixes, row.want);
  }
}

TEST(LinkPeer, RequestCarriesTheKeyAndTheRecordKeepsNoSecret) {
  NodeFixture node;
  node.peer = full_peer();
  auto config = node.request("fra-1", {});
  ASSERT_TRUE(config.ok()) << config.error();
  auto keys = load_keypair(node.folder).value();
  EXPECT_EQ(config.value().privateKey, keys.private_key);
  auto sent = node.fake.http->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // Linux asks for per-game mode: its games are routed by process.
  const std::string per_game = kThisOs == OsFamily::Linux ? R"("perGame":true,)" : "";
  EXPECT_EQ(*sent[0].body, R"({)" + per_game + R"("publicKey":")" + keys.public_key + R"("})");
  EXPECT_EQ(read_all(node.folder / "node-fra-1.json"),
            R"({"address":"10.8.0.2","endpoint":"198.18.0.1:51820","gateway":"10.8.0.1",)"
            R"("prefixes":[],"privateKey":null,"serverPublicKey":"SK"})");
}

TEST(LinkPeer, NodeIdsThatAreNotPlainNamesSendAndWriteNothing) {
  const std::string ids[] = {"../x", "a/b", "", "a\\b", "C:x", "..", std::string("a\0b", 3)};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    NodeFixture node;
    node.peer = full_peer();
    auto config = node.request(id, {});
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error(), kBadNodeId);
    EXPECT_TRUE(node.urls().empty());
    EXPECT_FALSE(fs::exists(node.folder / "wg.key"));
  }
  EXPECT_TRUE(plain_node_id("fra-1"));
}

// The service's side as the flow sees it: scripted replies, or unreachable.
struct ServiceScript {
  std::optional<Json> reply;  // nothing: unreachable
  std::vector<std::string> sent;
  std::vector<std::string> local;
  ServiceOps ops = not_built_ops();
  TunnelOwnership owner;

  ServiceScript() {
    ops.tunnel_up = [this](const Json&) {
      return local.push_back("tunnel_up"), OpResult(Json::object());
    };
    ops.tunnel_down = [this] { return local.push_back("tunnel_down"), OpResult(Json::object()); };
    ops.tunnel_stats = [this] {
      return local.push_back("tunnel_stats"), OpResult(Json{{"stats", {{"up", false}}}});
    };
  }
  ServiceCall call() {
    return [this](const Json& request) {
      sent.push_back(request.at("op").get<std::string>());
      return reply;
    };
  }
};

TEST(LinkForwarding, ServiceFirstThenInProcessOnlyWhenUnreachable) {
  struct Row {
    const char* name;
    std::optional<Json> reply;
    const char* want_error;  // nullptr: success
    bool local_runs;
  };
  const Row rows[] = {
      {"reachable", Json{{"ok", true}}, nullptr, false},
      {"unreachable", std::nullopt, nullptr, true},
      {"refused with a text", Json{{"ok", false}, {"error", "bad config"}}, "bad config", false},
      {"refused without a text", Json{{"ok", false}}, "Ошибка службы", false},
      {"ok not the value true", Json{{"ok", "yes"}}, "Ошибка службы", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NodeFixture node;
    node.peer = full_peer();
    ServiceScript service;
    service.reply = row.reply;
    LinkDeps deps{service.call(), service.ops, *node.cloud, node.folder, {}, service.owner, {}};
    auto result = tunnel_connect(deps, "fra-1", node.agent, {"riot"});
    if (row.want_error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), row.want_error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value(), Json({{"paths", 1}}));
    }
    EXPECT_EQ(service.local.size(), row.local_runs ? 1u : 0u);
  }
}

// What a killed in-process run left is removed only where this process is about
// to bring its own tunnel up: never when the service took the request.
TEST(LinkForwarding, LeftoversAreRemovedJustBeforeAnInProcessBringUp) {
  const struct {
    const char* name;
    std::optional<Json> reply;
    std::vector<std::string> want_local;
  } rows[] = {
      {"reachable", Json{{"ok", true}}, {}},
      {"unreachable", std::nullopt, {"remove_leftovers", "tunnel_up"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NodeFixture node;
    node.peer = full_peer();
    ServiceScript service;
    service.reply = row.reply;
    LinkDeps deps{service.call(),
                  service.ops,
                  *node.cloud,
                  node.folder,
                  [&service] { service.local.push_back("remove_leftovers"); },
                  service.owner,
                  {}};
    ASSERT_TRUE(tunnel_connect(deps, "fra-1", node.agent, {"riot"}).ok());
    EXPECT_EQ(service.local, row.want_local);
    service.local.clear();
    ASSERT_TRUE(tunnel_disconnect(deps).ok());
    EXPECT_EQ(service.local, std::vector<std::string>{"tunnel_down"}) << "only the tear-down";
  }
}

TEST(LinkForwarding, StatsAreTheReplysMemberAsItCame) {
  NodeFixture node;
  ServiceScript service;
  LinkDeps deps{service.call(), service.ops, *node.cloud, node.folder, {}, service.owner, {}};
  service.reply = Json{{"ok", true}, {"stats", {{"up", true}, {"rxBytes", 5}}}};
  EXPECT_EQ(tunnel_stats(deps).value(), (Json{{"up", true}, {"rxBytes", 5}}));
  service.reply = Json{{"ok", true}};
  EXPECT_EQ(tunnel_stats(deps).value(), Json(nullptr));
  service.reply = std::nullopt;
  EXPECT_EQ(tunnel_stats(deps).value(), (Json{{"up", false}}));
  EXPECT_EQ(service.local, std::vector<std::string>{"tunnel_stats"});
}

TEST(LinkLearn, CycleAddsThenTellsTheNodeOnce) {
  NodeFixture node;
  node.peer = full_peer();
  ServiceScript service;  // unreachable: the in-process routines answer
  std::vector<std::string> games;
  std::set<std::string> in_tunnel;
  service.ops.learn = [&] { return OpResult(Json{{"ips", games}}); };
  service.ops.tunnel_add = [&](const std::vector<std::string>& ips) {
    Json added = Json::array();
    for (const auto& ip : ips) {
      if (in_tunnel.insert(ip).second) added.push_back(ip);
    }
    return OpResult(Json{{"added", added}});
  };
  LinkDeps deps{service.call(), service.ops, *node.cloud, node.folder, {}, service.owner, {}};
  service.owner.set_side(TunnelSide::Local);

  // No game running: nothing reaches the node.
  EXPECT_EQ(learn_cycle(deps, "fra-1", node.agent).value(), Json(0));
  EXPECT_TRUE(node.urls().empty());

  // The node refuses: the addresses stay in the tunnel, and the next cycle tells
  // the node again, until it confirms them, instead of stranding them.
  games = {"198.18.5.1", "198.18.5.2"};
  node.allow_status = 503;
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto refused = learn_cycle(deps, "fra-1", node.agent);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Узел отказал (503)");
  }
  node.allow_status = 200;
  EXPECT_EQ(learn_cycle(deps, "fra-1", node.agent).value(), Json(2));
  EXPECT_EQ(parse_json(*node.fake.http->requests().back().body)->at("ips"),
            (Json{"198.18.5.1", "198.18.5.2"}));
  EXPECT_EQ(learn_cycle(deps, "fra-1", node.agent).value(), Json(0));
  EXPECT_EQ(node.urls().size(), 3u) << "nothing left to confirm: no call";

  games.push_back("198.18.5.3");
  EXPECT_EQ(learn_cycle(deps, "fra-1", node.agent).value(), Json(1));
  auto last = node.fake.http->requests().back();
  EXPECT_EQ(parse_json(*last.body)->at("ips"), Json{"198.18.5.3"});
}

TEST(LinkLearn, LearnNotAvailableIsTheCyclesError) {
  NodeFixture node;
  ServiceScript service;
  service.reply = Json{{"ok", false}, {"error", op_not_built_error("learn")}};
  LinkDeps deps{service.call(), service.ops, *node.cloud, node.folder, {}, service.owner, {}};
  auto result = learn_cycle(deps, "fra-1", node.agent);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), op_not_built_error("learn"));
  EXPECT_EQ(service.sent, std::vector<std::string>{"learn"});
}

// Which side a command reaches once a connect has chosen one. The service may
// leave or come back in between; the tunnel stays with whoever took it.
TEST(LinkOwner, CommandsFollowTheSideThatTookTheTunnel) {
  struct Step {
    const char* command;          // connect, stats, disconnect
    std::optional<Json> service;  // the service's reply; nothing: unreachable
    std::vector<std::string> want_local;
    std::vector<std::string> want_sent;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  const Json ok{{"ok", true}};
  const Json up_stats{{"ok", true}, {"stats", {{"up", true}}}};
  const Row rows[] = {
      {"service away at connect, back at disconnect: both sides go down",
       {{"connect", std::nullopt, {"tunnel_up"}, {"tunnel_up"}},
        {"stats", up_stats, {"tunnel_stats"}, {}},
        {"disconnect", ok, {"tunnel_down"}, {"tunnel_down"}},
        {"stats", up_stats, {}, {"tunnel_stats"}}}},
      {"service took it, then went away: its tunnel went with it",
       {{"connect", ok, {}, {"tunnel_up"}},
        {"stats", std::nullopt, {}, {"tunnel_stats"}},
        {"disconnect", std::nullopt, {"tunnel_down"}, {"tunnel_down"}}}},
      {"in-process first, then the service: the old tunnel does not stay beside it",
       {{"connect", std::nullopt, {"tunnel_up"}, {"tunnel_up"}},
        {"connect", ok, {"tunnel_down"}, {"tunnel_up"}},
        {"stats", up_stats, {}, {"tunnel_stats"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NodeFixture node;
    node.peer = full_peer();
    ServiceScript service;
    LinkDeps deps{service.call(), service.ops, *node.cloud, node.folder, {}, service.owner, {}};
    for (const auto& step : row.steps) {
      SCOPED_TRACE(step.command);
      service.reply = step.service;
      service.local.clear();
      service.sent.clear();
      const std::string command = step.command;
      Result<Json> result = command == "connect" ? tunnel_connect(deps, "fra-1", node.agent, {})
                            : command == "stats" ? tunnel_stats(deps)
                                                 : tunnel_disconnect(deps);
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(service.local, step.want_local);
      EXPECT_EQ(service.sent, step.want_sent);
      if (command == "stats" && service.local.empty() && !step.service) {
        EXPECT_EQ(result.value().at("up"), false);
      }
    }
  }
}

// A service that took the request and went silent may still be bringing the
// tunnel up: the flow must not bring up a second one here.
TEST(LinkOwner, ASilentServiceIsAnErrorNeverAnInProcessBringUp) {
  NodeFixture node;
  node.peer = full_peer();
  ServiceScript service;
  service.reply = error_reply(kServiceSilent, ErrorKind::ServiceUnresponsive);
  LinkDeps deps{service.call(), service.ops, *node.cloud, node.folder, {}, service.owner, {}};
  auto result = tunnel_connect(deps, "fra-1", node.agent, {});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kServiceSilent);
  EXPECT_EQ(result.kind(), ErrorKind::ServiceUnresponsive);
  EXPECT_TRUE(service.local.empty());
}

// The kind the page decides by, for each way a connect can fail before the tunnel.
TEST(LinkConnect, FailuresKeepTheirKind) {
  struct Row {
    const char* name;
    int peer_status;  // 0: the agent does not answer
    bool tokens;
    bool network;
    ErrorKind want;
  };
  const Row rows[] = {
      {"agent silent, network up", 0, true, true, ErrorKind::NodeUnreachable},
      {"agent silent, no way out", 0, true, false, ErrorKind::Offline},
      {"agent says 401", 401, true, true, ErrorKind::NodeRefused},
      {"agent says 403", 403, true, true, ErrorKind::NodeRefused},
      {"agent says 503", 503, true, true, ErrorKind::NodeUnreachable},
      {"no token stored", 200, false, true, ErrorKind::NodeRefused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    NodeFixture node;
    if (!row.tokens) std::filesystem::remove(node.folder / kNodeAccessFile);
    node.fake.http->respond = [&](const HttpRequest&) -> Result<HttpResponse> {
      if (row.peer_status == 0) return Result<HttpResponse>::failure("connection refused");
      return HttpResponse{row.peer_status, to_text(full_peer())};
    };
    ServiceScript service;
    LinkDeps deps{service.call(), service.ops, *node.cloud, node.folder, {}, service.owner, [&] {
                    return row.network;
                  }};
    auto result = tunnel_connect(deps, "fra-1", node.agent, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(kind_name(result.kind()), kind_name(row.want)) << result.error();
    EXPECT_TRUE(service.sent.empty());
  }
}

// Dual path: the primary's merger offer and the backup's forwarder, scripted.
struct DualFixture : NodeFixture {
  const std::string backup = "https://api.example/node/ams-1";
  Json forward{{"port", 40001}, {"endpoint", "198.18.6.2:40001"}};
  int forward_status = 200;
  std::vector<Json> to_service;
  std::optional<Json> service_reply;  // nothing: the service's own answer below
  bool duplicates = true;             // the service has a duplicator
  ServiceOps ops = not_built_ops();
  TunnelOwnership owner;

  DualFixture() {
    peer = full_peer();
    peer["mergerPort"] = 40000;
    peer["pathToken"] = "0102030405060708090a0b0c0d0e0f10";
    set_node_tokens(folder, Json{{"fra-1", "tok"}, {"ams-1", "tok2"}});
    fake.http->respond = [this](const HttpRequest& r) -> Result<HttpResponse> {
      if (r.url == agent + "/v1/peer") return HttpResponse{200, to_text(peer)};
      if (r.url == backup + "/v1/forward") return HttpResponse{forward_status, to_text(forward)};
      return HttpResponse{404, "{}"};
    };
  }
  LinkDeps deps() {
    return LinkDeps{[this](const Json& request) -> std::optional<Json> {
                      to_service.push_back(request);
                      if (service_reply) return service_reply;
                      const Json& with = request.contains("config") ? request["config"] : request;
                      if (!duplicates || !with.contains("paths")) return Json{{"ok", true}};
                      return Json{{"ok", true}, {"paths", with["paths"].size()}};
                    },
                    ops,
                    *cloud,
                    folder,
                    {},
                    owner,
                    {}};
  }
  std::optional<BackupNode> ams() const { return BackupNode{"ams-1", backup}; }
};

TEST(LinkDual, ConnectAsksForTwoPathsAndFallsBackToOneWithANote) {
  struct Row {
    const char* name;
    bool offer;          // the primary's answer holds a merger
    int forward_status;  // the backup's answer to /v1/forward
    Json forward;
    Json want;  // the command's answer
    bool duplicates = true;
  };
  const Json good{{"port", 40001}, {"endpoint", "198.18.6.2:40001"}};
  const Row rows[] = {
      {"both relays answer", true, 200, good, Json{{"paths", 2}}},
      {"a primary without dual path", false, 200, good,
       Json{{"paths", 1}, {"note", kDualUnsupported}}},
      {"the backup refuses", true, 403, good, Json{{"paths", 1}, {"note", kDualNoAnswer}}},
      {"the backup names no address", true, 200, Json{{"port", 40001}},
       Json{{"paths", 1}, {"note", kDualNoAnswer}}},
      {"no duplicator where the tunnel went up", true, 200, good,
       Json{{"paths", 1}, {"note", kDualNoAnswer}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DualFixture node;
    if (!row.offer) node.peer.erase("mergerPort");
    node.forward_status = row.forward_status;
    node.forward = row.forward;
    node.duplicates = row.duplicates;
    auto deps = node.deps();
    auto result = tunnel_connect(deps, "fra-1", node.agent, {}, node.ams());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), row.want);
    const auto sent = node.fake.http->requests();
    EXPECT_EQ(parse_json(*sent.front().body)->value("dual", false), true);
    EXPECT_EQ(sent.size(), row.offer ? 2u : 1u) << "a forwarder only for a merger";
    ASSERT_EQ(node.to_service.size(), 1u);
    const Json& config = node.to_service[0]["config"];
    if (row.offer && row.forward_status == 200 && row.forward.contains("endpoint")) {
      EXPECT_EQ(parse_json(*sent.back().body)->at("to"), "198.18.0.1:40000")
          << "the merger is on the primary's endpoint address";
      EXPECT_EQ(config["paths"], Json({"198.18.0.1:40000", "198.18.6.2:40001"}));
      EXPECT_EQ(config["pathToken"], node.peer["pathToken"]);
      EXPECT_EQ(config["endpoint"], "198.18.0.1:51820");
    } else {
      EXPECT_FALSE(config.contains("paths"));
    }
    EXPECT_EQ(read_all(node.folder / "node-fra-1.json").find("pathToken"), std::string::npos);
  }
}

TEST(LinkDual, ASingleConnectAsksForNothingMore) {
  DualFixture node;
  auto deps = node.deps();
  auto result = tunnel_connect(deps, "fra-1", node.agent, {});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), Json({{"paths", 1}}));
  EXPECT_FALSE(parse_json(*node.fake.http->requests().front().body)->contains("dual"));
  EXPECT_EQ(node.fake.http->requests().size(), 1u);
}

// On and off while boosted: the service moves the endpoint; nothing is brought up
// again, and a backup that does not answer changes nothing.
TEST(LinkDual, TurningOnAndOffMovesTheRunningTunnel) {
  DualFixture node;
  auto deps = node.deps();
  auto none = tunnel_dual(deps, "fra-1", node.agent, node.ams());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNoTunnel);
  ASSERT_TRUE(tunnel_connect(deps, "fra-1", node.agent, {"riot"}));
  const std::string record = read_all(node.folder / "node-fra-1.json");

  auto on = tunnel_dual(deps, "fra-1", node.agent, node.ams());
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on.value(), Json({{"paths", 2}}));
  const Json& moved = node.to_service.back();
  EXPECT_EQ(moved["op"], "tunnel_paths");
  EXPECT_EQ(moved["paths"], Json({"198.18.0.1:40000", "198.18.6.2:40001"}));
  EXPECT_EQ(moved["endpoint"], "198.18.0.1:51820");
  EXPECT_EQ(read_all(node.folder / "node-fra-1.json"), record) << "the connect's record stays";

  auto off = tunnel_dual(deps, "fra-1", node.agent, std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_EQ(off.value(), Json({{"paths", 1}}));
  EXPECT_EQ(node.to_service.back(), Json({{"op", "tunnel_paths"}}));

  node.forward_status = 503;
  const auto sent = node.to_service.size();
  auto failed = tunnel_dual(deps, "fra-1", node.agent, node.ams());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.value(), Json({{"paths", 1}, {"note", kDualNoAnswer}}));
  EXPECT_EQ(node.to_service.size(), sent) << "the tunnel was not touched";

  node.service_reply = Json{{"ok", false}, {"error", "Драйвер не принял адрес узла"}};
  node.forward_status = 200;
  auto refused = tunnel_dual(deps, "fra-1", node.agent, node.ams());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Драйвер не принял адрес узла");
}

// The self-test with every outside answer scripted.
struct SelfTestScript {
  Result<TunnelConfig> config = TunnelConfig{"k", "10.8.0.2", "10.8.0.1", "S", "e:1", {"a", "b"}};
  std::map<std::string, std::optional<Json>> replies = {
      {"tunnel_up", Json{{"ok", true}}},
      {"tunnel_stats",
       Json{{"ok", true}, {"stats", {{"handshakeAge", 3}, {"rxBytes", 92}, {"txBytes", 180}}}}},
      {"tunnel_down", Json{{"ok", true}}}};
  std::optional<double> rtt = 12.4;
  std::vector<std::string> lines, calls;
  std::chrono::milliseconds slept{0};

  SelfTestDeps deps() {
    SelfTestDeps d;
    d.register_node = [this] { return config; };
    d.service_call = [this](const Json& r) {
      calls.push_back(r.at("op").get<std::string>());
      return replies[r.at("op").get<std::string>()];
    };
    d.ping = [this](const std::string& a, std::uint32_t t) {
      calls.push_back("ping " + a + " " + std::to_string(t));
      return rtt;
    };
    d.sleep = [this](std::chrono::milliseconds ms) { slept += ms; };
    d.route_interface = [](const std::string& a) {
      return a == "104.160.141.3" ? "trelk" : "eth0";
    };
    d.adapter_present = [](const std::string&) { return "False"; };
    d.write_line = [this](const std::string& line) { lines.push_back(line); };
    return d;
  }
};

TEST(SelfTest, WritesEveryCheck) {
  SelfTestScript s;
  run_self_test(s.deps());
  EXPECT_EQ(s.lines, (std::vector<std::string>{
                         "OK   register: address 10.8.0.2, 2 prefixes\n",
                         "OK   tunnel up (service): adapter trelk\n",
                         "OK   ping node through tunnel: Some(12) ms\n",
                         "OK   handshake: age 3s, rx 92 B, tx 180 B\n",
                         "OK   Riot EUW routed via tunnel: 104.160.141.3 -> trelk\n",
                         "FAIL Discord voice routed via tunnel: 66.22.196.1 -> eth0\n",
                         "OK   tunnel down, adapter removed: False\n",
                     }));
  EXPECT_EQ(s.calls, (std::vector<std::string>{"tunnel_up", "ping 10.8.0.1 1000", "tunnel_stats",
                                               "tunnel_down"}));
}

TEST(SelfTest, StopsOnlyWhereTheRunMustEnd) {
  {
    SelfTestScript s;
    s.config = Result<TunnelConfig>::failure("Нет доступа к узлу: войдите в аккаунт");
    run_self_test(s.deps());
    EXPECT_EQ(s.lines,
              std::vector<std::string>{"FAIL register: Нет доступа к узлу: войдите в аккаунт\n"});
    EXPECT_TRUE(s.calls.empty());
  }
  {
    SelfTestScript s;
    s.replies["tunnel_up"] = std::nullopt;
    run_self_test(s.deps());
    EXPECT_EQ(s.lines,
              (std::vector<std::string>{"OK   register: address 10.8.0.2, 2 prefixes\n",
                                        "FAIL tunnel up (service): service not running\n"}));
  }
  for (auto [reply, detail] :
       {std::pair{Json{{"ok", false}, {"error", "bad config"}}, std::string("\"bad config\"")},
        std::pair{Json{{"ok", false}}, std::string("null")}}) {
    SelfTestScript s;
    s.replies["tunnel_up"] = reply;
    run_self_test(s.deps());
    ASSERT_EQ(s.lines.size(), 2u);
    EXPECT_EQ(s.lines[1], "FAIL tunnel up (service): " + detail + "\n");
  }
}

TEST(SelfTest, PingBudgetThenTheRunGoesOn) {
  SelfTestScript s;
  s.rtt = std::nullopt;
  s.replies["tunnel_stats"] = std::nullopt;
  run_self_test(s.deps());
  ASSERT_EQ(s.lines.size(), 7u);
  EXPECT_EQ(s.lines[2], "FAIL ping node through tunnel: None ms\n");
  EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "ping 10.8.0.1 1000"), 10);
  EXPECT_EQ(s.slept, std::chrono::milliseconds(10 * 500));
  EXPECT_EQ(s.lines[3], "FAIL handshake: age nulls, rx null B, tx null B\n");
}

}  // namespace
}  // namespace trelk
