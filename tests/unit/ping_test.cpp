/*
 * Tests the IPv4 text helpers, the choice of a hardware default route from scripted route,
 * interface and address tables, the single ICMP echo icmp_ping sends, the net_ping command's
 * reply, and the quoting in the PowerShell relaunch line. FakeNet holds the tables, an optional
 * scripted echo reply, name results and a transcript of its calls. Each test therefore checks both
 * the answer and exactly which lookups and sends took place.
 */
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/elevation.hpp"
#include "net/ping.hpp"
#include "platform/fake/fake_platform.hpp"

namespace trelk {
namespace {

// Dereferences without a check, so it is used only on literals known to parse.
std::uint32_t ip(const char* text) {
  return *parse_ipv4(text);
}

TEST(Ipv4Text, ParsesDottedQuadsOnly) {
  struct Case {
    const char* text;
    bool valid;
  };
  // Only four dot-separated decimal parts from 0 to 255 are valid: no sign, no empty part, no
  // surrounding space, and no extra leading zeros as in "0001".
  const Case cases[] = {{"127.0.0.1", true},   {"0.0.0.0", true},  {"255.255.255.255", true},
                        {"256.0.0.1", false},  {"1.2.3", false},   {"1.2.3.4.5", false},
                        {"1.2.3.-4", false},   {"1..2.3", false},  {" 1.2.3.4", false},
                        {"0001.2.3.4", false}, {"a.b.c.d", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ipv4(c.text).has_value(), c.valid);
  }
  EXPECT_EQ(format_ipv4(ip("198.18.0.10")), "198.18.0.10");
  // Network order: the first octet is the first byte in memory.
  auto a = ip("10.0.0.1");
  // Holds on any host byte order, because the value is kept in network order.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&a)[0], 10);
}

// Interfaces: 1 loopback, 2 and 3 cards that are up, 4 a card that is down,
// 5 the tunnel (not hardware).
FakeNet& standard_interfaces(FakeNet& net) {
  // Each entry maps an interface index to {hardware, up}: 1 and 5 are not hardware, and 4 is
  // hardware but down.
  net.interfaces = {{1, {false, true}},
                    {2, {true, true}},
                    {3, {true, true}},
                    {4, {true, false}},
                    {5, {false, true}}};
  return net;
}

// A default route has destination 0 and prefix length 0. The luid is 1000 plus the index, so a
// chosen route's luid shows its interface; index 3 gives 1003.
RouteRow default_route(std::uint32_t if_index, const char* gateway, std::uint32_t metric) {
  return RouteRow{0, 0, ip(gateway), metric, if_index, 1000u + if_index};
}

TEST(PhysicalRoute, ChoosesTheBestHardwareDefaultRoute) {
  struct Case {
    const char* name;
    std::vector<RouteRow> routes;
    std::vector<AddressRow> addresses;
    std::optional<PhysicalRoute> want;
  };
  const std::vector<AddressRow> one_each = {{2, ip("192.0.2.10")}, {3, ip("198.18.5.2")}};
  // The cases pin down these rules. Only 0/0 routes with a non-zero gateway on an up hardware
  // interface count. The lowest metric wins, compared unsigned (0x80000000 would win if it were
  // read as negative), and ties keep table order. The source is the first address row for that
  // interface, and no such row gives no route.
  const Case cases[] = {
      {"lowest metric wins",
       {default_route(2, "192.0.2.1", 50), default_route(3, "198.18.5.1", 10)},
       one_each,
       PhysicalRoute{1003, ip("198.18.5.1"), 3, ip("198.18.5.2")}},
      {"equal metrics keep table order",
       {default_route(3, "198.18.5.1", 10), default_route(2, "192.0.2.1", 10)},
       one_each,
       PhysicalRoute{1003, ip("198.18.5.1"), 3, ip("198.18.5.2")}},
      {"metric compares unsigned",
       {default_route(2, "192.0.2.1", 0x80000000u), default_route(3, "198.18.5.1", 0x7fffffffu)},
       one_each,
       PhysicalRoute{1003, ip("198.18.5.1"), 3, ip("198.18.5.2")}},
      {"tunnel with a lower metric is excluded",
       {default_route(5, "10.8.0.1", 0), default_route(2, "192.0.2.1", 25)},
       {{5, ip("10.8.0.2")}, {2, ip("192.0.2.10")}},
       PhysicalRoute{1002, ip("192.0.2.1"), 2, ip("192.0.2.10")}},
      {"on-link default is never chosen",
       {RouteRow{0, 0, 0, 0, 3, 1003}, default_route(2, "192.0.2.1", 25)},
       one_each,
       PhysicalRoute{1002, ip("192.0.2.1"), 2, ip("192.0.2.10")}},
      {"interface down or unknown is excluded",
       {default_route(4, "192.0.2.1", 1), default_route(9, "192.0.2.1", 1)},
       one_each,
       std::nullopt},
      {"more specific routes are not defaults",
       {RouteRow{ip("198.18.0.0"), 15, ip("192.0.2.1"), 1, 2, 1002}},
       one_each,
       std::nullopt},
      {"only the tunnel holds a default",
       {default_route(5, "10.8.0.1", 0)},
       one_each,
       std::nullopt},
      {"several addresses: the first in the table",
       {default_route(2, "192.0.2.1", 25)},
       {{3, ip("198.18.5.2")}, {2, ip("192.0.2.77")}, {2, ip("192.0.2.10")}},
       PhysicalRoute{1002, ip("192.0.2.1"), 2, ip("192.0.2.77")}},
      {"no address on the chosen interface",
       {default_route(2, "192.0.2.1", 25)},
       {{3, ip("198.18.5.2")}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet net;
    standard_interfaces(net);
    net.routes = c.routes;
    net.addresses = c.addresses;
    auto got = physical_route(net);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->luid, c.want->luid);
    EXPECT_EQ(format_ipv4(got->gateway), format_ipv4(c.want->gateway));
    EXPECT_EQ(got->if_index, c.want->if_index);
    EXPECT_EQ(format_ipv4(got->source), format_ipv4(c.want->source));
  }
}

TEST(PhysicalRoute, UnreadableTablesGiveNone) {
  FakeNet net;
  standard_interfaces(net);
  // An unreadable route table or address table each gives no route, with no partial answer.
  net.routes = std::nullopt;
  EXPECT_FALSE(physical_route(net));
  net.routes = std::vector<RouteRow>{default_route(2, "192.0.2.1", 1)};
  net.addresses = std::nullopt;
  EXPECT_FALSE(physical_route(net));
}

TEST(IcmpPing, SendsOneEchoAndCollapsesFailuresToNone) {
  struct Case {
    const char* name;
    std::string target;
    bool physical;
    std::optional<EchoReply> reply;
    std::optional<double> want;
    std::vector<std::string> transcript;
  };
  const std::string echo_lab = "echo 198.18.0.10 from 0.0.0.0 dev 0 bytes 32 timeout 1500";
  const Case cases[] = {
      {"literal address", "198.18.0.10", false, EchoReply{true, 0, 31}, 31.0, {echo_lab}},
      {"zero milliseconds reports one",
       "198.18.0.10",
       false,
       EchoReply{true, 0, 0},
       1.0,
       {echo_lab}},
      {"non-success status",
       "198.18.0.10",
       false,
       EchoReply{false, 11003, 3},
       std::nullopt,
       {echo_lab}},
      {"no reply", "198.18.0.10", false, std::nullopt, std::nullopt, {echo_lab}},
      {"sixteen characters go to resolution",
       "198.18.0.10.lab.",
       false,
       EchoReply{true, 0, 7},
       std::nullopt,
       {"resolve 198.18.0.10.lab."}},
      {"name resolves to the first IPv4",
       "game.lab",
       false,
       EchoReply{true, 0, 7},
       7.0,
       {"resolve game.lab", echo_lab}},
      {"name with only IPv6 results",
       "v6only.lab",
       false,
       EchoReply{true, 0, 7},
       std::nullopt,
       {"resolve v6only.lab"}},
      {"physical sends from the route's address and interface",
       "198.18.0.10",
       true,
       EchoReply{true, 0, 60},
       60.0,
       {"routes", "addresses", "echo 198.18.0.10 from 192.0.2.10 dev 2 bytes 32 timeout 1500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNet net;
    standard_interfaces(net);
    net.routes = std::vector<RouteRow>{default_route(2, "192.0.2.1", 25)};
    net.addresses = std::vector<AddressRow>{{2, ip("192.0.2.10")}};
    net.names = {{"game.lab", {ip("198.18.0.10"), ip("198.18.0.11")}}};
    net.reply = c.reply;
    EXPECT_EQ(icmp_ping(net, c.target, c.physical, kNetPingTimeoutMs), c.want);
    EXPECT_EQ(net.transcript(), c.transcript);
  }
}

TEST(IcmpPing, PhysicalWithoutARouteSendsNothing) {
  FakeNet net;
  standard_interfaces(net);
  // Only the tunnel holds a default here, so no physical route exists.
  net.routes = std::vector<RouteRow>{default_route(5, "10.8.0.1", 0)};
  EXPECT_FALSE(icmp_ping(net, "198.18.0.10", true, 1000));
  // rfind with position 0 tests for an "echo" prefix, proving no echo was sent.
  for (const auto& line : net.transcript()) EXPECT_EQ(line.rfind("echo", 0), std::string::npos);
}

// A 12 ms reply is answered as the JSON number 12; no reply is still a successful call whose value
// is null.
TEST(NetPing, AnswersAWholeNumberOrNull) {
  auto fake = make_fake_platform();
  WorkerPool pool;
  App app(fake.platform, pool);
  install_commands(app);
  fake.net->reply = EchoReply{true, 0, 12};
  auto r =
      app.dispatcher.invoke_and_wait("net_ping", {{"target", "127.0.0.1"}, {"physical", false}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_text(r.value()), "12");
  fake.net->reply = std::nullopt;
  r = app.dispatcher.invoke_and_wait("net_ping", {{"target", "127.0.0.1"}, {"physical", false}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().is_null());
}

// Single quotes inside the single-quoted PowerShell literal are doubled. The whole command sits in
// double quotes after -Command and waits 1500 ms before starting the program again.
TEST(Relaunch, DoublesSingleQuotesInsideThePowerShellLiteral) {
  EXPECT_EQ(relaunch_parameters("C:\\Games\\O'Brien's\\trelk.exe"),
            "-NoProfile -WindowStyle Hidden -Command \"Start-Sleep -Milliseconds 1500; "
            "Start-Process -FilePath 'C:\\Games\\O''Brien''s\\trelk.exe'\"");
}

}  // namespace
}  // namespace trelk
