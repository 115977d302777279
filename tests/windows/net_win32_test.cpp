/*
 * Runs the Win32Net adapter and the ping helpers against the live IP Helper tables and network
 * stack: routes, unicast addresses, the default route through a hardware interface, an ICMP echo
 * to loopback and a name that cannot resolve. Checks that depend on the machine's hardware or
 * rights skip rather than fail.
 */
#include <gtest/gtest.h>

#include "net/ping.hpp"
#include "platform/win32/net_win32.hpp"

namespace trelk {
namespace {

// IP Helper's route table read through the real adapter: the loopback route is
// in every table, Windows' and Wine's alike.
TEST(Win32Net, ReadsTheIpv4RouteTable) {
  Win32Net net;
  auto routes = net.ipv4_routes();
  ASSERT_TRUE(routes.has_value());
  ASSERT_FALSE(routes->empty());
  for (const auto& row : *routes) {
    EXPECT_LE(row.prefix_length, 32);
    EXPECT_NE(row.if_index, 0u);
  }
}

TEST(Win32Net, ReadsTheUnicastAddressTable) {
  Win32Net net;
  auto addresses = net.ipv4_addresses();
  ASSERT_TRUE(addresses.has_value());
  bool loopback = false;
  for (const auto& a : *addresses) loopback |= format_ipv4(a.address) == "127.0.0.1";
  EXPECT_TRUE(loopback);
}

TEST(Win32Net, PhysicalRouteEitherFindsAHardwareInterfaceOrNone) {
  Win32Net net;
  auto route = physical_route(net);
  if (!route) GTEST_SKIP() << "no hardware interface with an IPv4 default route here";
  auto state = net.interface_state(route->if_index);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->hardware);
  EXPECT_NE(route->gateway, 0u);
}

TEST(Win32Net, EchoesToLoopback) {
  Win32Net net;
  auto ms = icmp_ping(net, "127.0.0.1", false, 1500);
  if (!ms) GTEST_SKIP() << "ICMP needs administrator rights (root under Wine)";
  EXPECT_GE(*ms, 1.0);
}

TEST(Win32Net, UnresolvableNameGivesNone) {
  Win32Net net;
  // The .invalid top-level name is reserved and does not resolve, so the resolver gives an empty
  // list and the ping gives nothing, whatever network the machine has.
  EXPECT_TRUE(net.resolve_ipv4("name.invalid").empty());
  EXPECT_FALSE(icmp_ping(net, "name.invalid", false, 200));
}

}  // namespace
}  // namespace trelk
