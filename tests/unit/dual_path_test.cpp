// The dual-path duplicator: its dedupe window as a table, and the duplicator with
// its real sockets on loopback, stand-in relays and a stand-in WireGuard.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "wg/addressing.hpp"
#include "wg/dual_path.hpp"

namespace trelk {
namespace {

constexpr std::uint32_t kLoopback = 0x0100007f;  // 127.0.0.1 in network order

std::vector<std::uint8_t> message(std::uint32_t type, std::uint32_t index, std::uint64_t counter,
                                  std::size_t size = 48) {
  std::vector<std::uint8_t> bytes(size, 0xab);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(type >> (8 * i));
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return bytes;
}
std::vector<std::uint8_t> data(std::uint32_t index, std::uint64_t counter) {
  return message(4, index, counter);
}

struct Arrival {
  std::vector<std::uint8_t> bytes;
  bool admitted;
};

TEST(DedupeWindow, Table) {
  constexpr std::uint64_t W = DedupeWindow::kWindow;
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  struct Row {
    const char* name;
    std::vector<Arrival> arrivals;
  };
  const std::vector<Row> rows = {
      {"in order, each copy right after the first",
       {{data(7, 0), true}, {data(7, 0), false}, {data(7, 1), true}, {data(7, 1), false}}},
      {"reordered: later counters first, then the gap fills once",
       {{data(7, 5), true},
        {data(7, 3), true},
        {data(7, 4), true},
        {data(7, 3), false},
        {data(7, 5), false},
        {data(7, 4), false}}},
      {"the second path a whole burst behind",
       {{data(7, 10), true},
        {data(7, 11), true},
        {data(7, 12), true},
        {data(7, 10), false},
        {data(7, 11), false},
        {data(7, 12), false}}},
      {"late: the oldest counter the window holds, and one beyond",
       {{data(7, W + 100), true}, {data(7, 101), true}, {data(7, 100), false}}},
      {"a jump beyond the window forgets everything before",
       {{data(7, 1), true},
        {data(7, 1 + 3 * W), true},
        {data(7, 1 + 3 * W), false},
        {data(7, 2 + 2 * W), true}}},
      {"slots reused around the ring: a counter W apart is a new message",
       {{data(7, W - 1), true},
        {data(7, W), true},
        {data(7, 2 * W - 1), true},
        {data(7, 2 * W - 1), false},
        {data(7, W), false}}},
      {"the counter's last values",
       {{data(7, kMax - 1), true},
        {data(7, kMax), true},
        {data(7, kMax - 1), false},
        {data(7, kMax), false}}},
      {"receiver indexes are separate (a rekey)",
       {{data(7, 3), true}, {data(8, 3), true}, {data(7, 3), false}, {data(8, 3), false}}},
      {"handshake messages pass once per copy",
       {{message(1, 0, 0, 148), true},
        {message(1, 0, 0, 148), true},
        {message(2, 0, 0, 92), true},
        {message(2, 0, 0, 92), true},
        {message(3, 0, 0, 64), true},
        {message(3, 0, 0, 64), true}}},
      {"too short to be a data message: passed to WireGuard to judge",
       {{message(4, 7, 1, 20), true}, {message(4, 7, 1, 20), true}}},
      {"type 4 with its reserved bytes set is not a data message",
       {{message(0x0104, 7, 1), true}, {message(0x0104, 7, 1), true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DedupeWindow window;
    for (std::size_t i = 0; i < row.arrivals.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(window.admit(row.arrivals[i].bytes), row.arrivals[i].admitted);
    }
  }
}

TEST(DedupeWindow, AFifthReceiverIndexForgetsTheLeastRecentlyUsed) {
  DedupeWindow window;
  for (std::uint32_t index = 1; index <= 4; ++index) EXPECT_TRUE(window.admit(data(index, 9)));
  EXPECT_FALSE(window.admit(data(1, 9)));  // index 1 is now the most recent
  EXPECT_TRUE(window.admit(data(5, 9)));   // index 2 is forgotten
  EXPECT_TRUE(window.admit(data(2, 9)));
  EXPECT_FALSE(window.admit(data(1, 9)));
}

TEST(DualPathPaths, ReadFromTheConfiguration) {
  struct Row {
    const char* name;
    Json config;
    std::size_t paths;  // npos: refused
  };
  const auto refused = std::string::npos;
  const std::vector<Row> rows = {
      {"absent", Json::object(), 0},
      {"null", Json{{"paths", nullptr}}, 0},
      {"one", Json{{"paths", {"198.18.3.2:40000"}}}, 1},
      {"two", Json{{"paths", {"198.18.3.2:40000", "198.18.6.2:40001"}}}, 2},
      {"three", Json{{"paths", {"1.1.1.1:1", "1.1.1.2:1", "1.1.1.3:1"}}}, refused},
      {"empty", Json{{"paths", Json::array()}}, refused},
      {"not an endpoint", Json{{"paths", {"198.18.3.2"}}}, refused},
      {"port 0", Json{{"paths", {"198.18.3.2:0"}}}, refused},
      {"a loopback path would loop into itself", Json{{"paths", {"127.0.0.1:9"}}}, refused},
      {"not a string", Json{{"paths", {5}}}, refused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto paths = read_paths(row.config);
    if (row.paths == refused) {
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error(), "Неверный адрес узла");
    } else {
      ASSERT_TRUE(paths) << paths.error();
      EXPECT_EQ(paths.value().size(), row.paths);
    }
  }
}

// A stand-in on loopback (a relay's port, or WireGuard's socket): the local
// socket of a datagram pair.
class Peer {
 public:
  std::unique_ptr<DatagramPort> port = make_datagram_port();
  Peer() {
    auto opened = port->open_pair();
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (opened) pair_ = std::move(opened).value();
  }
  UdpAddress address() const { return {kLoopback, pair_->local_port()}; }
  void send(const std::vector<std::uint8_t>& bytes, UdpAddress to) {
    pair_->send(DatagramSocket::Local, bytes, to);
  }
  // The next datagram within `ms`, with its source; hellos are skipped unless
  // asked for.
  std::optional<std::pair<std::vector<std::uint8_t>, UdpAddress>> next(int ms = 2000,
                                                                       bool hellos = false) {
    std::vector<std::uint8_t> buffer(2048);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = pair_->receive(buffer, 20);
      if (!got || got->socket != DatagramSocket::Local) continue;
      std::vector<std::uint8_t> bytes(buffer.begin(), buffer.begin() + got->size);
      if (!hellos && read_path_hello(bytes)) continue;
      return std::make_pair(bytes, got->from);
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<DatagramPair> pair_;
};

class DuplicatorLoopback : public testing::Test {
 protected:
  void SetUp() override {
    auto started = Duplicator::start(*port, {primary.address(), backup.address()}, token);
    ASSERT_TRUE(started) << started.error();
    duplicator = std::move(started).value();
    local = {kLoopback, duplicator->local_port()};
    upstream = {kLoopback, duplicator->upstream_port()};
    // WireGuard speaks first (its handshake), which tells the duplicator where
    // to deliver.
    wireguard.send(message(1, 1, 0, 148), local);
    ASSERT_TRUE(primary.next());
    ASSERT_TRUE(backup.next());
  }

  std::unique_ptr<DatagramPort> port = make_datagram_port();
  const PathToken token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Peer primary, backup, wireguard, stranger;
  std::unique_ptr<Duplicator> duplicator;
  UdpAddress local, upstream;
};

TEST_F(DuplicatorLoopback, BothPathsHearTheHelloWithTheTokenEverySecond) {
  for (Peer* path : {&primary, &backup}) {
    auto hello = path->next(2500, true);
    ASSERT_TRUE(hello);
    EXPECT_EQ(read_path_hello(hello->first), token);
  }
  EXPECT_FALSE(read_path_hello(data(1, 1)));
  EXPECT_EQ(parse_path_token("0102030405060708090a0b0c0d0e0f10"), token);
  EXPECT_FALSE(parse_path_token("0102030405060708090A0B0C0D0E0F10"));
  EXPECT_FALSE(parse_path_token("0102"));
}

TEST_F(DuplicatorLoopback, EveryDatagramFromWireGuardGoesOnBothPathsFromOneSource) {
  const auto sent = data(3, 42);
  wireguard.send(sent, local);
  auto a = primary.next(), b = backup.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, sent);
  EXPECT_EQ(b->first, sent);
  EXPECT_EQ(a->second.port, duplicator->upstream_port());
  EXPECT_EQ(b->second.port, duplicator->upstream_port());
}

TEST_F(DuplicatorLoopback, WireGuardGetsTheFirstCopyOnlyAndAlwaysFromItsEndpoint) {
  for (std::uint64_t counter = 0; counter < 20; ++counter) {
    // The paths take turns at being first.
    Peer& first = counter % 2 ? primary : backup;
    Peer& second = counter % 2 ? backup : primary;
    first.send(data(9, counter), upstream);
    second.send(data(9, counter), upstream);
  }
  for (std::uint64_t counter = 0; counter < 20; ++counter) {
    auto got = wireguard.next();
    ASSERT_TRUE(got) << counter;
    EXPECT_EQ(got->first, data(9, counter));
    EXPECT_EQ(got->second, local);
  }
  EXPECT_FALSE(wireguard.next(200)) << "a later copy reached WireGuard";
  EXPECT_EQ(duplicator->counts().duplicates, 20u);
}

TEST_F(DuplicatorLoopback, HandshakeMessagesReachWireGuardOncePerCopy) {
  primary.send(message(2, 1, 0, 92), upstream);
  backup.send(message(2, 1, 0, 92), upstream);
  EXPECT_TRUE(wireguard.next());
  EXPECT_TRUE(wireguard.next());
}

TEST_F(DuplicatorLoopback, DatagramsFromAnyOtherSourceAreDropped) {
  stranger.send(data(9, 1), upstream);  // not a path
  stranger.send(data(9, 2), local);     // not the WireGuard that spoke first
  EXPECT_FALSE(wireguard.next(200));
  EXPECT_FALSE(primary.next(200));
  EXPECT_EQ(duplicator->counts().strangers, 2u);
  // The paths still pass.
  primary.send(data(9, 3), upstream);
  EXPECT_TRUE(wireguard.next());
}

TEST(DualPathOps, AConfigurationWithPathsPutsTheEndpointOnTheDuplicator) {
  ServiceOps ops = not_built_ops();
  std::vector<Json> brought_up;
  int downs = 0;
  ops.tunnel_up = [&](const Json& record) -> OpResult {
    brought_up.push_back(record);
    return Json::object();
  };
  ops.tunnel_down = [&]() -> OpResult {
    ++downs;
    return Json::object();
  };
  ops.tunnel_stats = []() -> OpResult { return Json{{"stats", {{"up", true}}}}; };
  auto port = make_datagram_port();
  install_dual_path_ops(ops, *port);

  const Json single{{"endpoint", "198.18.3.2:51820"}};
  ASSERT_TRUE(ops.tunnel_up(single));
  EXPECT_EQ(brought_up.back(), single);
  EXPECT_FALSE(ops.tunnel_stats().value()["stats"].contains("paths"));

  Json dual = single;
  dual["paths"] = {"198.18.3.2:40000", "198.18.6.2:40001"};
  EXPECT_FALSE(ops.tunnel_up(dual)) << "paths without their token";
  dual["pathToken"] = "0102030405060708090a0b0c0d0e0f10";
  ASSERT_TRUE(ops.tunnel_up(dual));
  auto endpoint = parse_endpoint(brought_up.back()["endpoint"].get<std::string>());
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->address, kLoopback);
  EXPECT_EQ(brought_up.back()["paths"], dual["paths"]);
  EXPECT_EQ(ops.tunnel_stats().value()["stats"]["paths"], 2);

  ASSERT_TRUE(ops.tunnel_down());
  EXPECT_EQ(downs, 1);
  EXPECT_FALSE(ops.tunnel_stats().value()["stats"].contains("paths"));

  Json bad = single;
  bad["paths"] = {"nonsense"};
  EXPECT_FALSE(ops.tunnel_up(bad));
  EXPECT_EQ(brought_up.size(), 2u) << "a refused configuration reached the tunnel";
}

// Turning dual path on and off under a running tunnel moves its endpoint, never
// brings it up again, and a move the tunnel refuses keeps the paths it had.
TEST(DualPathOps, PathsTurnOnAndOffAsEndpointMoves) {
  ServiceOps ops = not_built_ops();
  int ups = 0;
  std::vector<Json> moves;
  bool refuse = false;
  ops.tunnel_up = [&](const Json&) -> OpResult { return ++ups, Json::object(); };
  ops.tunnel_down = []() -> OpResult { return Json::object(); };
  ops.tunnel_stats = []() -> OpResult { return Json{{"stats", {{"up", true}}}}; };
  ops.tunnel_paths = [&](const Json& request) -> OpResult {
    if (refuse) return OpResult::failure("refused");
    moves.push_back(request);
    return Json{{"paths", 1}};
  };
  auto port = make_datagram_port();
  install_dual_path_ops(ops, *port);
  auto paths = [&] { return ops.tunnel_stats().value()["stats"].value("paths", 1); };

  ASSERT_TRUE(ops.tunnel_up(Json{{"endpoint", "198.18.3.2:51820"}}));

  const Json on{{"paths", {"198.18.3.2:40000", "198.18.6.2:40001"}},
                {"pathToken", "0102030405060708090a0b0c0d0e0f10"},
                {"endpoint", "198.18.3.2:51820"}};
  auto turned_on = ops.tunnel_paths(on);
  ASSERT_TRUE(turned_on) << turned_on.error();
  EXPECT_EQ(turned_on.value()["paths"], 2);
  EXPECT_EQ(parse_endpoint(moves.back()["endpoint"].get<std::string>())->address, kLoopback);
  EXPECT_EQ(moves.back()["paths"], on["paths"]) << "the paths are pinned to the physical network";
  EXPECT_EQ(paths(), 2);

  refuse = true;
  EXPECT_FALSE(ops.tunnel_paths(Json::object()));
  EXPECT_EQ(paths(), 2) << "a refused move keeps the duplicator the tunnel still uses";
  refuse = false;

  ASSERT_TRUE(ops.tunnel_paths(Json::object()));
  EXPECT_EQ(moves.back()["endpoint"], "198.18.3.2:51820") << "back to the relay of the bring-up";
  EXPECT_EQ(paths(), 1);
  EXPECT_EQ(ups, 1);

  Json tokenless = on;
  tokenless.erase("pathToken");
  EXPECT_FALSE(ops.tunnel_paths(tokenless));
  EXPECT_FALSE(ops.tunnel_paths(Json{{"endpoint", 5}}));
  EXPECT_EQ(moves.size(), 2u) << "a refused request reached the tunnel";
}

}  // namespace
}  // namespace trelk
