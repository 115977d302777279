/*
 * Drives TunnelManager against fakes and checks three things: the order of driver and route-table
 * operations, the errors it returns, and that nothing is left behind. A Rig wires fake routes and
 * a fake WireGuard driver into one log, so a single transcript shows both, and nothing_left
 * confirms no adapter, route or address remains. Covered are bring-up and tear-down order, checks
 * that must run before any work, rollback at each failing step and replacement of a running
 * tunnel. Also covered are endpoint moves, learning extra addresses, statistics parsing,
 * concurrent and cancelled requests, the JSON service ops and the shutdown step order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "app/app.hpp"
#include "core/paths.hpp"
#include "net/ping.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/fake/tunnel_fake.hpp"
#include "service/dispatch.hpp"
#include "wg/tunnel.hpp"

namespace trelk {
namespace {

// The same keys are decoded again to build the expected configurations, so both sides compare the
// same bytes.
constexpr const char* kPrivateKey = "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=";
constexpr const char* kRelayKey = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
// The Rig's clock returns this fixed value, so handshake ages in the statistics tests come out
// exact.
constexpr std::int64_t kNow = 1700000000;

// Two prefixes plus the gateway make three allowed addresses, which is why the first configuration
// is 216 + 24 × 3 = 288 bytes.
TunnelConfig good_config() {
  return {kPrivateKey, "10.8.0.2/24",   "10.8.0.1",
          kRelayKey,   "5.6.7.8:51820", {"198.18.0.0/24", "1.2.3.4"}};
}

// Fakes around one tunnel: a physical network (gateway 192.168.1.1 on interface 3),
// a route table and a driver that log into one transcript.
struct Rig {
  FakeLog log;
  FakeRoutes routes{&log};
  FakeWireGuard driver{&log, &routes};
  FakeNet net;
  std::int64_t now = kNow;
  WireGuardLoader loader{driver};
  // Members are built in declaration order, so the log, routes, driver and loader exist before the
  // manager. Its lambdas read loader and now at each call, so a test may change them after
  // construction.
  TunnelManager tunnel{routes, net, [this] { return loader.get(); }, [this] { return now; }};

  Rig() {
    net.routes = std::vector<RouteRow>{{0, 0, *parse_ipv4("192.168.1.1"), 10, 3, 3}};
    net.interfaces[3] = InterfaceState{true, true};
    net.addresses = std::vector<AddressRow>{{3, *parse_ipv4("192.168.1.50")}};
  }

  // True only when the driver has no open adapter and the fake table holds neither routes nor
  // addresses.
  bool nothing_left() const {
    return driver.open_adapters() == 0 && routes.routes().empty() && routes.addresses().empty();
  }
};

std::string stats_text(TunnelManager& tunnel) {
  return to_text(to_json(tunnel.stats()));
}

TEST(TunnelUp, BringsUpAndTearsDownInOrder) {
  Rig rig;
  ASSERT_TRUE(rig.tunnel.up(good_config()));
  // The address goes on as /32 although the config says /24. The relay is pinned through the
  // physical gateway before any tunnel route, and the adapter is switched on last.
  EXPECT_EQ(rig.log.lines(), (std::vector<std::string>{
                                 "create trelk type trelk",
                                 "configure 288 bytes",
                                 "luid",
                                 "address 10.8.0.2/32 luid 77",
                                 "interface luid 77 mtu 1420 metric 5",
                                 "route add 5.6.7.8/32 via 192.168.1.1 luid 3 metric 0",
                                 "route add 10.8.0.1/32 via 0.0.0.0 luid 77 metric 0",
                                 "route add 198.18.0.0/24 via 0.0.0.0 luid 77 metric 0",
                                 "route add 1.2.3.4/32 via 0.0.0.0 luid 77 metric 0",
                                 "state 1",
                             }));
  const auto config = rig.driver.configurations().at(0);
  EXPECT_EQ(config, build_full_config(*decode_key(kPrivateKey), *decode_key(kRelayKey),
                                      *parse_ipv4("5.6.7.8"), 51820,
                                      {{*parse_ipv4("10.8.0.1"), 32},
                                       {*parse_ipv4("198.18.0.0"), 24},
                                       {*parse_ipv4("1.2.3.4"), 32}}));

  rig.log.clear();
  rig.tunnel.down();
  // Only the relay host route is deleted explicitly. The tunnel's own routes and address disappear
  // with the close, as nothing_left then confirms.
  EXPECT_EQ(rig.log.lines(), (std::vector<std::string>{
                                 "route delete 5.6.7.8/32 via 192.168.1.1 luid 3 metric 0",
                                 "close",
                             }));
  EXPECT_TRUE(rig.nothing_left());
  rig.log.clear();
  // down is idempotent: with no tunnel it logs nothing.
  rig.tunnel.down();
  EXPECT_TRUE(rig.log.lines().empty()) << "a second tear-down does nothing";
}

TEST(TunnelUp, DualPathPinsEveryRelayAndNotTheLoopbackEndpoint) {
  Rig rig;
  TunnelConfig config = good_config();
  config.endpoint = "127.0.0.1:40000";  // the duplicator
  config.paths = {"5.6.7.8:41000", "9.10.11.12:42000"};
  // Each path relay gets a host route through the physical gateway. The loopback endpoint gets no
  // route at all.
  ASSERT_TRUE(rig.tunnel.up(config));
  const auto lines = rig.log.lines();
  auto has = [&lines](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("route add 5.6.7.8/32 via 192.168.1.1 luid 3 metric 0"));
  EXPECT_TRUE(has("route add 9.10.11.12/32 via 192.168.1.1 luid 3 metric 0"));
  for (const auto& line : lines) EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
  rig.tunnel.down();
  EXPECT_TRUE(rig.nothing_left()) << "both relays' host routes deleted";

  // A path entry without a port is refused with the endpoint error before any work, so nothing is
  // created.
  config.paths = {"5.6.7.8"};
  auto refused = rig.tunnel.up(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Неверный адрес узла");
  EXPECT_TRUE(rig.nothing_left());
}

// Dual path turned on and off under a running tunnel: the endpoint moves, a
// relay new to the tunnel is pinned once before it is used, and everything goes
// with the tunnel.
TEST(TunnelUp, MovingTheEndpointPinsNewRelaysOnceAndKeepsTheTunnel) {
  Rig rig;
  EXPECT_FALSE(rig.tunnel.move_endpoint("5.6.7.8:51820", {})) << "no tunnel";
  ASSERT_TRUE(rig.tunnel.up(good_config()));
  rig.log.clear();
  ASSERT_TRUE(rig.tunnel.move_endpoint("127.0.0.1:40000", {"5.6.7.8:41000", "9.10.11.12:42000"}));
  EXPECT_EQ(rig.log.lines(), (std::vector<std::string>{
                                 "route add 9.10.11.12/32 via 192.168.1.1 luid 3 metric 0",
                                 "configure 216 bytes",
                             }));
  EXPECT_EQ(rig.driver.configurations().back(),
            build_endpoint_change(*decode_key(kRelayKey), *parse_ipv4("127.0.0.1"), 40000));
  rig.log.clear();
  ASSERT_TRUE(rig.tunnel.move_endpoint("5.6.7.8:51820", {}));
  EXPECT_EQ(rig.log.lines(), (std::vector<std::string>{"configure 216 bytes"}));
  EXPECT_EQ(rig.tunnel.state(), TunnelState::Up);

  // A malformed endpoint or path entry is refused, and the tunnel remains Up.
  for (const char* bad : {"nonsense", "5.6.7.8"}) {
    EXPECT_FALSE(rig.tunnel.move_endpoint(bad, {})) << bad;
    EXPECT_FALSE(rig.tunnel.move_endpoint("127.0.0.1:40000", {bad})) << bad;
  }
  rig.tunnel.down();
  EXPECT_TRUE(rig.nothing_left()) << "the backup's host route went with the tunnel";
}

TEST(TunnelUp, ChecksComeFirstAndInOrder) {
  struct Case {
    const char* name;
    void (*change)(TunnelConfig&);
    const char* want;
  };
  // The cases give the check order: address, gateway, endpoint, prefixes, then keys. Each
  // two-fault case expects the text of the earlier check.
  const Case cases[] = {
      {"address", [](TunnelConfig& c) { c.address = "10.8.0.256"; }, "Неверный адрес 10.8.0.256"},
      {"gateway", [](TunnelConfig& c) { c.gateway = "relay"; }, "Неверный адрес relay"},
      {"address before key",
       [](TunnelConfig& c) {
         c.address = "x";
         c.privateKey = "";
       },
       "Неверный адрес x"},
      {"endpoint without port", [](TunnelConfig& c) { c.endpoint = "5.6.7.8"; },
       "Неверный адрес узла"},
      {"endpoint with empty port", [](TunnelConfig& c) { c.endpoint = "5.6.7.8:"; },
       "Неверный адрес узла"},
      {"endpoint port 70000", [](TunnelConfig& c) { c.endpoint = "5.6.7.8:70000"; },
       "Неверный адрес узла"},
      {"endpoint before prefixes",
       [](TunnelConfig& c) {
         c.endpoint = "";
         c.prefixes = {"x"};
       },
       "Неверный адрес узла"},
      {"prefix /7",
       [](TunnelConfig& c) {
         c.prefixes = {"8.8.8.0/24", "1.2.3.0/7"};
       },
       "Слишком широкий префикс 1.2.3.0/7"},
      {"prefix /33", [](TunnelConfig& c) { c.prefixes = {"1.2.3.0/33"}; },
       "Неверный адрес 1.2.3.0/33"},
      {"prefix before key",
       [](TunnelConfig& c) {
         c.prefixes = {"1.2.3"};
         c.serverPublicKey = "";
       },
       "Неверный адрес 1.2.3"},
      {"private key", [](TunnelConfig& c) { c.privateKey = "AAEC"; }, "Неверный ключ"},
      {"relay key of 31 bytes",
       [](TunnelConfig& c) { c.serverPublicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="; },
       "Неверный ключ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    TunnelConfig config = good_config();
    c.change(config);
    auto result = rig.tunnel.up(config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want);
    // Checks run before the driver library is loaded, so neither a load nor a log line may appear.
    EXPECT_EQ(rig.driver.loads(), 0) << "the library is not needed before the checks pass";
    EXPECT_TRUE(rig.log.lines().empty());
  }

  // A missing library is reported only after the config passes every check.
  Rig missing;
  missing.driver.library_present = false;
  auto result = missing.tunnel.up(good_config());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Не найден wireguard.dll — переустановите приложение");
}

TEST(TunnelUp, PrefixCountCap) {
  auto prefixes = [](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back("20." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
    }
    return out;
  };
  {
    Rig rig;
    TunnelConfig config = good_config();
    config.prefixes = prefixes(1999);
    ASSERT_TRUE(rig.tunnel.up(config));
    // 1999 prefixes plus the gateway make 2000 allowed addresses at 24 bytes each, on top of the
    // 216-byte base.
    EXPECT_EQ(rig.driver.configurations().at(0).size(), 216u + 24u * 2000u);
  }
  {
    Rig rig;
    TunnelConfig config = good_config();
    config.prefixes = prefixes(2000);
    // 2000 prefixes is one over the limit.
    EXPECT_EQ(rig.tunnel.up(config).error(), "Слишком много префиксов");
    config.prefixes[1500] = "1.2.3.0/7";
    // A per-prefix error wins over the count error, even when the bad prefix sits deep in the
    // list.
    EXPECT_EQ(rig.tunnel.up(config).error(), "Слишком широкий префикс 1.2.3.0/7");
  }
}

TEST(TunnelUp, FailureAfterTheChecksLeavesNoTunnel) {
  struct Case {
    const char* name;
    void (*script)(Rig&);
    const char* want;
  };
  // Each case fails one step after the checks: adapter creation, configuration, address, a tunnel
  // route, or the final state switch. The error text carries the code the fake returns.
  const Case cases[] = {
      {"adapter", [](Rig& r) { r.driver.create_error = 5; },
       "Не удалось создать сетевой адаптер (код 5)"},
      {"configuration", [](Rig& r) { r.driver.config_error = 87; },
       "Драйвер не принял настройки (код 87)"},
      {"address", [](Rig& r) { r.routes.fail["address 10.8.0.2/32 luid 77"] = 1168; },
       "Не удалось назначить адрес туннелю (код 1168)"},
      {"route",
       [](Rig& r) { r.routes.fail["route add 198.18.0.0/24 via 0.0.0.0 luid 77 metric 0"] = 87; },
       "Не удалось добавить маршрут 198.18.0.0/24 (код 87)"},
      {"start", [](Rig& r) { r.driver.state_error = 31; }, "Не удалось включить туннель (код 31)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.script(rig);
    auto result = rig.tunnel.up(good_config());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.want);
    // Whichever step failed, rollback must close the adapter and delete the relay host route.
    EXPECT_TRUE(rig.nothing_left()) << "adapter closed, endpoint host route deleted";
    EXPECT_FALSE(rig.tunnel.stats().up);
  }
}

TEST(TunnelUp, UnreportedStepsDoNotStopTheBringUp) {
  struct Case {
    const char* name;
    void (*script)(Rig&);
    bool pinned;
  };
  // pinned says whether the manager created the relay host route itself. Without a physical route,
  // after a refusal, or when the route already exists, no pin is made and down must not delete
  // one.
  const Case cases[] = {
      {"interface settings unreadable", [](Rig& r) { r.routes.interface_readable = false; }, true},
      {"address already there",
       [](Rig& r) { r.routes.fail["address 10.8.0.2/32 luid 77"] = kErrorObjectAlreadyExists; },
       true},
      {"tunnel route already there",
       [](Rig& r) {
         r.routes.fail["route add 1.2.3.4/32 via 0.0.0.0 luid 77 metric 0"] =
             kErrorObjectAlreadyExists;
       },
       true},
      {"host route refused",
       [](Rig& r) { r.routes.fail["route add 5.6.7.8/32 via 192.168.1.1 luid 3 metric 0"] = 87; },
       false},
      {"no physical route", [](Rig& r) { r.net.routes = std::vector<RouteRow>{}; }, false},
      // Someone else's host route to the relay is used, and left in place after.
      {"host route already there",
       [](Rig& r) {
         r.routes.fail["route add 5.6.7.8/32 via 192.168.1.1 luid 3 metric 0"] =
             kErrorObjectAlreadyExists;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.script(rig);
    ASSERT_TRUE(rig.tunnel.up(good_config()));
    rig.log.clear();
    rig.tunnel.down();
    const auto lines = rig.log.lines();
    // Two lines are the host route delete followed by close; one line is close alone.
    EXPECT_EQ(lines.size(), c.pinned ? 2u : 1u) << "host route deleted only when it was made";
    EXPECT_EQ(lines.back(), "close");
  }
}

TEST(TunnelUp, ReplacingATunnel) {
  Rig rig;
  ASSERT_TRUE(rig.tunnel.up(good_config()));

  // The key check fails, so the running tunnel must be left exactly as it was.
  TunnelConfig bad_key = good_config();
  bad_key.gateway = "10.9.0.1";
  bad_key.privateKey = "x";
  EXPECT_EQ(rig.tunnel.up(bad_key).error(), "Неверный ключ");
  EXPECT_EQ(rig.tunnel.stats().gateway, "10.8.0.1") << "a failed check keeps the old tunnel";
  EXPECT_EQ(rig.driver.open_adapters(), 1);

  TunnelConfig other = good_config();
  other.gateway = "10.9.0.1";
  // A valid replacement leaves exactly one adapter open, with the new gateway.
  ASSERT_TRUE(rig.tunnel.up(other));
  EXPECT_EQ(rig.tunnel.stats().gateway, "10.9.0.1");
  EXPECT_EQ(rig.driver.open_adapters(), 1) << "the old adapter was closed first";

  // A failure after the checks has already removed the old tunnel, so nothing is left at all.
  rig.driver.state_error = 31;
  EXPECT_FALSE(rig.tunnel.up(good_config()));
  EXPECT_FALSE(rig.tunnel.stats().up) << "a later failure leaves no tunnel at all";
  EXPECT_TRUE(rig.nothing_left());
}

// What the player can do about a failed adapter, by the OS's code.
TEST(TunnelUp, AdapterFailuresKeepTheirKind) {
  struct Row {
    const char* name;
    std::uint32_t code;
    ErrorKind kind;
    std::string text;
  };
  // The expected codes depend on the platform: errno values on Linux, where ENOENT maps to
  // DriverMissing, and OS codes elsewhere, where 5 maps to NotPermitted.
  const bool linux_edition = kThisOs == OsFamily::Linux;
  const std::vector<Row> rows =
      linux_edition ? std::vector<Row>{{"no wireguard-go", ENOENT, ErrorKind::DriverMissing,
                                        with_code(kWireGuardGoMissing, ENOENT)},
                                       {"no rights", EPERM, ErrorKind::NotPermitted,
                                        with_code("Не удалось создать сетевой адаптер", EPERM)},
                                       {"anything else", EIO, ErrorKind::Other,
                                        with_code("Не удалось создать сетевой адаптер", EIO)}}
                    : std::vector<Row>{{"access denied", 5, ErrorKind::NotPermitted,
                                        with_code("Не удалось создать сетевой адаптер", 5)},
                                       {"anything else", 1168, ErrorKind::Other,
                                        with_code("Не удалось создать сетевой адаптер", 1168)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.driver.create_error = row.code;
    auto up = rig.tunnel.up(good_config());
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error(), row.text);
    // Kinds are compared by name so a mismatch prints readably.
    EXPECT_EQ(kind_name(up.kind()), kind_name(row.kind));
  }
}

TEST(TunnelUp, PrefixesReachingIntoPrivateNetworksAreRefused) {
  for (const char* prefix : {"10.0.0.0/8", "192.168.0.0/16", "172.0.0.0/8", "100.64.0.0/10",
                             "127.0.0.1", "224.0.0.0/8", "169.254.0.0/16"}) {
    SCOPED_TRACE(prefix);
    Rig rig;
    TunnelConfig config = good_config();
    config.prefixes.push_back(prefix);
    auto result = rig.tunnel.up(config);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string("Недопустимый префикс ") + prefix);
    // The BadInput kind and the empty log show the refusal happens in the checks.
    EXPECT_EQ(result.kind(), ErrorKind::BadInput);
    EXPECT_TRUE(rig.log.lines().empty()) << "refused before any work";
  }
}

// Each request, and the state the manager says it is in after it.
TEST(TunnelStates, TranscriptsOfRequests) {
  struct Step {
    const char* request;  // "up", "up other", "up failing", "down"
    bool ok;
    TunnelState after;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  using S = TunnelState;
  // After every step, the state name must match and exactly one adapter must be open when the
  // state is Up, none otherwise.
  const Row rows[] = {
      {"up, down", {{"up", true, S::Up}, {"down", true, S::Idle}}},
      {"down when idle, twice", {{"down", true, S::Idle}, {"down", true, S::Idle}}},
      {"up twice replaces", {{"up", true, S::Up}, {"up other", true, S::Up}}},
      {"a failing up replaces with nothing", {{"up", true, S::Up}, {"up failing", false, S::Idle}}},
      {"up after a failure", {{"up failing", false, S::Idle}, {"up", true, S::Up}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    for (const auto& step : row.steps) {
      SCOPED_TRACE(step.request);
      const std::string request = step.request;
      // state_error fails only the final switch-on. So "up failing" passes the checks, tears down
      // any old tunnel and ends Idle.
      rig.driver.state_error = request == "up failing" ? 31 : 0;
      TunnelConfig config = good_config();
      if (request == "up other") config.gateway = "10.9.0.1";
      bool ok = true;
      if (request == "down") {
        rig.tunnel.down();
      } else {
        ok = rig.tunnel.up(config).ok();
      }
      EXPECT_EQ(ok, step.ok);
      EXPECT_EQ(state_name(rig.tunnel.state()), state_name(step.after));
      EXPECT_EQ(rig.driver.open_adapters(), step.after == S::Up ? 1 : 0);
    }
    rig.tunnel.down();
    EXPECT_TRUE(rig.nothing_left());
  }
}

// The same requests in every order: the last one decides, and nothing is left
// over from the ones before it.
TEST(TunnelStates, ShuffledReplaysEndInTheLastRequestsState) {
  const std::vector<std::string> requests = {"up",  "up other", "up failing", "down",
                                             "add", "up",       "down"};
  // A fixed seed keeps the 200 shuffles reproducible.
  std::mt19937 random(20261214);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> order = requests;
    std::shuffle(order.begin(), order.end(), random);
    Rig rig;
    bool want_up = false;
    for (const auto& request : order) {
      rig.driver.state_error = request == "up failing" ? 31 : 0;
      TunnelConfig config = good_config();
      if (request == "up other") config.gateway = "10.9.0.1";
      if (request == "down") {
        rig.tunnel.down();
        want_up = false;
      } else if (request == "add") {
        // add never changes the state, so want_up is left as it was.
        rig.tunnel.add({"93.184.216.34"});
      } else {
        // The last up or down decides want_up. A failing up also removed the previous tunnel, so
        // false is right there.
        want_up = rig.tunnel.up(config).ok();
        EXPECT_EQ(want_up, request != "up failing");
      }
    }
    // The trace names the order that failed.
    SCOPED_TRACE(::testing::PrintToString(order));
    ASSERT_EQ(rig.tunnel.state() == TunnelState::Up, want_up);
    ASSERT_EQ(rig.driver.open_adapters(), want_up ? 1 : 0);
    rig.tunnel.down();
    ASSERT_TRUE(rig.nothing_left());
  }
}

// Requests from several threads at once, as the service's client threads send
// them: never two adapters at a time, and the manager's word about its state
// agrees with the driver and the route table whenever it is quiet.
TEST(TunnelStates, ConcurrentRequestsNeverLeaveTwoTunnelsOrAnOrphan) {
  Rig rig;
  std::atomic<bool> disagreed{false};
  // Each worker makes 150 random requests. Half are ups with a random gateway, a quarter are
  // downs, and a quarter are an add followed by a stats read.
  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < 150; ++i) {
      switch (random() % 4) {
        case 0:
        case 1: {
          TunnelConfig config = good_config();
          if (random() % 2) config.gateway = "10.9.0.1";
          auto up = rig.tunnel.up(config);
          // Being overtaken by another request is the only acceptable failure; any other error
          // flags the run.
          if (!up && up.error() != kBringUpCancelled) disagreed = true;
          break;
        }
        case 2:
          rig.tunnel.down();
          break;
        default:
          rig.tunnel.add({"93.184.216.34", "203.0.113.9"});
          rig.tunnel.stats();
      }
    }
  };
  std::vector<std::thread> threads;
  // Four threads, seeded 7 to 10.
  for (unsigned t = 0; t < 4; ++t) threads.emplace_back(worker, 7 + t);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(disagreed) << "an up failed for a reason other than being overtaken";
  // most_open_adapters keeps the peak, so two adapters at once would show here even if one closed
  // later.
  EXPECT_EQ(rig.driver.most_open_adapters(), 1);
  // After the joins the manager is quiet, so its state, the driver's adapter count and stats must
  // agree.
  const bool up = rig.tunnel.state() == TunnelState::Up;
  EXPECT_EQ(rig.driver.open_adapters(), up ? 1 : 0);
  EXPECT_EQ(rig.tunnel.stats().up, up);
  rig.tunnel.down();
  EXPECT_TRUE(rig.nothing_left());
}

// A down that arrives while the adapter is being made: the bring-up undoes its
// work instead of publishing it, and the down returns once the tunnel is gone.
TEST(TunnelStates, ADownDuringABringUpCancelsIt) {
  Rig rig;
  std::thread down;
  std::atomic<bool> down_returned{false};
  std::atomic<bool> left_after_down{true};
  bool first = true;
  // The hook runs inside adapter creation, and std::exchange lets only the first call start the
  // down thread.
  rig.driver.on_create = [&] {
    if (!std::exchange(first, false)) return;
    EXPECT_EQ(state_name(rig.tunnel.state()), state_name(TunnelState::BringingUp));
    down = std::thread([&] {
      rig.tunnel.down();
      // Read just as down returns: anything still present means down answered before the tunnel
      // was gone.
      left_after_down = !rig.nothing_left();
      down_returned = true;
    });
    // The down takes its turn before the bring-up's next step, or waits for the
    // bring-up to publish and then removes it: the end is the same either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  auto up = rig.tunnel.up(good_config());
  down.join();
  EXPECT_TRUE(down_returned);
  EXPECT_FALSE(left_after_down) << "the down answered while something was still up";
  EXPECT_EQ(state_name(rig.tunnel.state()), state_name(TunnelState::Idle));
  // Depending on scheduling, up may succeed and then be removed, or be cancelled. If it failed,
  // cancellation is the only accepted reason.
  if (!up) {
    EXPECT_EQ(up.error(), kBringUpCancelled);
  }
  EXPECT_TRUE(rig.nothing_left());
}

TEST(TunnelAdd, TakesOnlyNewPublicUncoveredAddresses) {
  Rig rig;
  TunnelConfig config = good_config();
  // These two prefixes cover the addresses below that count as already routed.
  config.prefixes = {"8.8.8.0/24", "198.18.0.0/24"};
  ASSERT_TRUE(rig.tunnel.up(config));
  rig.log.clear();

  auto none = rig.tunnel.add({"192.168.1.10", "8.8.8.8"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none.value().empty());
  EXPECT_TRUE(rig.log.lines().empty()) << "nothing taken, driver not asked";

  auto added = rig.tunnel.add(
      {"not an address", "1.1.1.1", "10.8.0.1", "01.2.3.4", "198.18.0.5", "1.1.1.1", "9.9.9.9"});
  ASSERT_TRUE(added);
  EXPECT_EQ(added.value(), (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  EXPECT_EQ(
      rig.driver.configurations().back(),
      build_addition(*decode_key(kRelayKey), {*parse_ipv4("1.1.1.1"), *parse_ipv4("9.9.9.9")}));
  // Each learned address also gets a /32 route through the tunnel adapter.
  EXPECT_TRUE(rig.routes.routes().count("1.1.1.1/32 via 0.0.0.0 luid 77 metric 0"));
  EXPECT_TRUE(rig.routes.routes().count("9.9.9.9/32 via 0.0.0.0 luid 77 metric 0"));

  EXPECT_TRUE(rig.tunnel.add({"9.9.9.9"}).value().empty()) << "already learned";
}

TEST(TunnelAdd, LearnedAddressCap) {
  Rig rig;
  ASSERT_TRUE(rig.tunnel.up(good_config()));
  std::vector<std::string> first;
  for (int i = 0; i < 1020; ++i) {
    first.push_back("30.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  ASSERT_EQ(rig.tunnel.add(first).value().size(), 1020u);
  std::vector<std::string> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back("40.0.0." + std::to_string(i));
  // 1020 + 4 reaches the cap of 1024. The rest of the batch is dropped without an error.
  EXPECT_EQ(rig.tunnel.add(ten).value(),
            (std::vector<std::string>{"40.0.0.1", "40.0.0.2", "40.0.0.3", "40.0.0.4"}));
  EXPECT_TRUE(rig.tunnel.add({"40.0.0.9"}).value().empty()) << "1024 learned: full";
}

TEST(TunnelAdd, RefusalsAndNoTunnel) {
  Rig rig;
  // With no tunnel, add succeeds with an empty list.
  EXPECT_TRUE(rig.tunnel.add({"1.1.1.1"}).value().empty()) << "no tunnel";

  ASSERT_TRUE(rig.tunnel.up(good_config()));
  // A driver refusal fails the whole call and carries its code.
  rig.driver.addition_error = 8;
  auto refused = rig.tunnel.add({"1.1.1.1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Драйвер не принял адреса (код 8)");
  rig.driver.addition_error = 0;
  EXPECT_EQ(rig.tunnel.add({"1.1.1.1"}).value(), std::vector<std::string>{"1.1.1.1"})
      << "a refused addition records nothing";

  Rig missing;
  missing.driver.library_present = false;
  // Even an empty add needs the library, so a missing library fails it with DriverMissing although
  // no tunnel exists.
  EXPECT_EQ(missing.tunnel.add({}).error(), "Не найден wireguard.dll — переустановите приложение");
  EXPECT_EQ(missing.tunnel.add({}).kind(), ErrorKind::DriverMissing);
}

// An address the driver allowed but whose route failed would still go direct:
// it is not reported, and the next offer takes it again.
TEST(TunnelAdd, AnAddressWithoutItsRouteIsNotLearned) {
  Rig rig;
  ASSERT_TRUE(rig.tunnel.up(good_config()));
  rig.routes.fail["route add 1.1.1.1/32 via 0.0.0.0 luid 77 metric 0"] = 87;
  EXPECT_EQ(rig.tunnel.add({"1.1.1.1", "8.8.8.8"}).value(), std::vector<std::string>{"8.8.8.8"});
  rig.routes.fail.clear();
  EXPECT_EQ(rig.tunnel.add({"1.1.1.1", "8.8.8.8"}).value(), std::vector<std::string>{"1.1.1.1"});
  EXPECT_TRUE(rig.routes.routes().count("1.1.1.1/32 via 0.0.0.0 luid 77 metric 0"));
}

TEST(TunnelStats, FromNoTunnelToCounters) {
  Rig rig;
  rig.driver.library_present = false;  // statistics without a tunnel need no library
  EXPECT_EQ(stats_text(rig.tunnel),
            R"({"gateway":null,"handshakeAge":null,"rxBytes":0,"txBytes":0,"up":false})");

  Rig up;
  ASSERT_TRUE(up.tunnel.up(good_config()));
  EXPECT_EQ(stats_text(up.tunnel),
            R"({"gateway":"10.8.0.1","handshakeAge":null,"rxBytes":0,"txBytes":0,"up":true})")
      << "never handshaken";

  struct Case {
    const char* name;
    std::uint32_t peers;
    std::int64_t handshake_unix;  // 0: none
    bool read_fails;
    const char* want;
    std::size_t size = 0;  // 0: the configuration as built
  };
  // Each case rewrites the read-back blob. A handshake in the future clamps the age to 0, and zero
  // peers or a failed read give a null age and zero counters. A 72,792-byte blob, over 64 KiB,
  // must still parse.
  const Case cases[] = {
      {"handshake 100 s ago", 1, kNow - 100, false,
       R"({"gateway":"10.8.0.1","handshakeAge":100,"rxBytes":2000,"txBytes":1000,"up":true})"},
      {"handshake ahead of the clock", 1, kNow + 5, false,
       R"({"gateway":"10.8.0.1","handshakeAge":0,"rxBytes":2000,"txBytes":1000,"up":true})"},
      {"zero peers", 0, kNow - 100, false,
       R"({"gateway":"10.8.0.1","handshakeAge":null,"rxBytes":0,"txBytes":0,"up":true})"},
      {"read-back fails", 1, kNow - 100, true,
       R"({"gateway":"10.8.0.1","handshakeAge":null,"rxBytes":0,"txBytes":0,"up":true})"},
      // 1999 prefixes and 1024 learned addresses need 72,792 bytes.
      {"read-back larger than 64 KiB", 1, kNow - 100, false,
       R"({"gateway":"10.8.0.1","handshakeAge":100,"rxBytes":2000,"txBytes":1000,"up":true})",
       80 + 136 + 24 * 3024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a 216-byte blob with empty keys and no allowed addresses. The values written at
    // 72, 184 and 192 show up as the peer count, txBytes and rxBytes.
    auto blob = build_full_config({}, {}, 0, 0, {});
    wg_blob::put_u32(&blob[72], c.peers);
    wg_blob::put_u64(&blob[184], 1000);
    wg_blob::put_u64(&blob[192], 2000);
    // Windows file time, with a fraction of a second that must be cut off.
    wg_blob::put_u64(
        &blob[200],
        static_cast<std::uint64_t>(c.handshake_unix + 11644473600) * 10000000 + 9999999);
    // Resizing pads with zeros up to 80 + 136 + 24 × 3024 bytes: 1999 prefixes, the gateway and
    // 1024 learned addresses.
    if (c.size) blob.resize(c.size);
    up.driver.read_back = blob;
    up.driver.read_back_fails = c.read_fails;
    EXPECT_EQ(stats_text(up.tunnel), c.want);
  }
}

TEST(TunnelOps, ReadRequestsStrictly) {
  Rig rig;
  Json good = to_json(good_config());
  // A discarded Json means the key is deleted; any other value replaces or adds it.
  auto with = [&](const char* key, Json value) {
    Json config = good;
    if (value.is_discarded()) {
      config.erase(key);
    } else {
      config[key] = std::move(value);
    }
    return Json{{"op", "tunnel_up"}, {"config", config}};
  };
  struct Case {
    const char* name;
    Json request;
    std::string want;
  };
  // Any type or shape error gives the generic bad config text. A readable config that fails a
  // check returns that check's own error, and unknown keys are ignored.
  const Case cases[] = {
      {"no config", Json{{"op", "tunnel_up"}},
       R"({"error":"bad config","kind":"bad_input","ok":false})"},
      {"config as text", Json{{"op", "tunnel_up"}, {"config", to_text(good)}},
       R"({"error":"bad config","kind":"bad_input","ok":false})"},
      {"missing key", with("gateway", Json(Json::value_t::discarded)),
       R"({"error":"bad config","kind":"bad_input","ok":false})"},
      {"prefixes not an array", with("prefixes", "1.2.3.4"),
       R"({"error":"bad config","kind":"bad_input","ok":false})"},
      {"a prefix not a string", with("prefixes", Json::array({"1.2.3.4", 5})),
       R"({"error":"bad config","kind":"bad_input","ok":false})"},
      {"key of the wrong type", with("privateKey", 5),
       R"({"error":"bad config","kind":"bad_input","ok":false})"},
      {"readable but refused", with("privateKey", "x"),
       R"({"error":"Неверный ключ","kind":"bad_input","ok":false})"},
      {"unknown keys ignored", with("extra", true), R"({"ok":true})"},
  };
  // Starts from ops that answer as not built, then installs only the tunnel ops.
  ServiceOps ops = not_built_ops();
  install_tunnel_ops(ops, rig.tunnel);
  auto op = [&ops](Json request) { return to_text(dispatch_request(request, ops)); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(op(c.request), c.want);
  }

  // An ips value that is not an array, or no ips at all, is treated as an empty list.
  EXPECT_EQ(op(Json{{"op", "tunnel_add"}, {"ips", "1.1.1.1"}}), R"({"added":[],"ok":true})");
  EXPECT_EQ(op(Json{{"op", "tunnel_add"}}), R"({"added":[],"ok":true})");
  // Non-string entries are skipped and the rest are still taken.
  EXPECT_EQ(op(Json{{"op", "tunnel_add"}, {"ips", Json::array({1, "1.1.1.1"})}}),
            R"({"added":["1.1.1.1"],"ok":true})");
  // The tunnel brought up by the unknown-keys case is still running, which is why stats show its
  // gateway.
  EXPECT_EQ(
      op(Json{{"op", "tunnel_stats"}}),
      R"({"ok":true,"stats":{"gateway":"10.8.0.1","handshakeAge":null,"rxBytes":0,"txBytes":0,"up":true}})");
  EXPECT_EQ(op(Json{{"op", "tunnel_down"}}), R"({"ok":true})");
  EXPECT_TRUE(rig.nothing_left());
}

TEST(TunnelExit, TheProcessTearsDownItsOwnTunnelAfterTheDesktopToldTheService) {
  auto fake = make_fake_platform();
  WorkerPool pool;
  App app(fake.platform, pool);
  std::vector<std::string> sent;
  // Records each request and returns no reply.
  app.service_call = [&](const Json& request) {
    sent.push_back(to_text(request));
    return std::optional<Json>();
  };
  add_tunnel_exit_steps(app);
  app.shutdown.add("resume paused", [] {});
  // What the desktop host adds once its window runs: it must come first.
  app.shutdown.add_first("tunnel_down", [&app] { app.service_call(Json{{"op", "tunnel_down"}}); });
  // add_first puts the desktop's step ahead of the in-process tear-down added earlier.
  EXPECT_EQ(app.shutdown.names(),
            (std::vector<std::string>{"tunnel_down", "tunnel down in process", "resume paused"}));
  app.shutdown.run();
  // Only the desktop step goes through service_call; the in-process tear-down sends nothing
  // through it.
  EXPECT_EQ(sent, std::vector<std::string>{R"({"op":"tunnel_down"})"});
}

}  // namespace
}  // namespace trelk
