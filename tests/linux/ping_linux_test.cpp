#include <fcntl.h>
#include <sched.h>
#include <gtest/gtest.h>

#include <thread>

#include "net/ping.hpp"
#include "netns_fixture.hpp"
#include "platform/linux/fd_linux.hpp"
#include "platform/linux/net_linux.hpp"

namespace trelk {
namespace {

using testing_ns::capture;
using testing_ns::Namespaces;

TEST(LinuxPing, EchoToLoopbackAnswers) {
  LinuxNet net;
  auto ms = icmp_ping(net, "127.0.0.1", false, 1500);
  ASSERT_TRUE(ms.has_value());
  EXPECT_GE(*ms, 1.0);
  EXPECT_TRUE(icmp_ping(net, "localhost", false, 1500).has_value());
}

TEST(LinuxPing, ReadsTheRealTables) {
  LinuxNet net;
  auto addresses = net.ipv4_addresses();
  ASSERT_TRUE(addresses);
  bool loopback = false;
  for (const auto& a : *addresses) loopback |= format_ipv4(a.address) == "127.0.0.1";
  EXPECT_TRUE(loopback);
  ASSERT_TRUE(net.ipv4_routes());
  auto lo = net.interface_state(1);
  ASSERT_TRUE(lo);
  EXPECT_FALSE(lo->hardware);
  EXPECT_FALSE(net.interface_state(0x7fffffff));
}

// client ── veth ── router (owns the target 198.18.2.10)
// In the client a more specific route sends the target into a tun interface with
// nobody behind it, as a split tunnel would, and a tun default route has the
// lowest metric.
// Only an echo bound to the physical interface reaches the target.
class PhysicalPingInNamespaces : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_ns::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
    client_ = ns_.add("c");
    router_ = ns_.add("r");
    const std::string c = "ip -n " + client_ + " ";
    const std::string r = "ip -n " + router_ + " ";
    std::string failed;
    bool ok = Namespaces::script(
        {
            c + "link add eth0 type veth peer name eth0 netns " + router_,
            c + "link set lo up",
            r + "link set lo up",
            c + "addr add 198.18.1.2/24 dev eth0",
            c + "link set eth0 up",
            r + "addr add 198.18.1.1/24 dev eth0",
            r + "link set eth0 up",
            r + "addr add 198.18.2.10/32 dev lo",
            c + "route add default via 198.18.1.1 dev eth0 metric 100",
            c + "tuntap add tk0 mode tun",
            c + "addr add 10.99.0.2/24 dev tk0",
            c + "link set tk0 up",
            c + "route add default via 10.99.0.1 dev tk0 metric 5",
            c + "route add 198.18.2.10/32 dev tk0",
        },
        &failed);
    ASSERT_TRUE(ok) << "lab set-up failed at: " << failed;
  }

  testing_ns::Run invoke(const std::string& args) {
    return capture("ip netns exec " + client_ + " " TRELK_EXE " --invoke net_ping '" + args +
                   "' 2>&1");
  }

  Namespaces ns_{"png"};
  std::string client_, router_;
};

TEST_F(PhysicalPingInNamespaces, PhysicalEchoGoesAroundTheMoreSpecificRoute) {
  struct Case {
    const char* name;
    const char* ping_group_range;  // nullptr: the namespace default, which forbids ping sockets
    bool physical;
    bool answers;
  };
  const Case cases[] = {
      {"raw socket fallback, physical", nullptr, true, true},
      {"raw socket fallback, routed into the tun", nullptr, false, false},
      {"ping socket, physical", "0 2147483647", true, true},
      {"ping socket, routed into the tun", "0 2147483647", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ping_group_range) {
      ASSERT_EQ(
          testing_ns::sh("ip netns exec " + client_ + " sysctl -qw net.ipv4.ping_group_range='" +
                         c.ping_group_range + "'"),
          0);
    }
    auto run = invoke(std::string(R"({"target":"198.18.2.10","physical":)") +
                      (c.physical ? "true" : "false") + "}");
    ASSERT_EQ(run.status, 0) << run.out;
    if (c.answers) {
      EXPECT_NE(run.out.find_first_of("123456789"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("null"), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.out, "null\n");
    }
  }
}

TEST_F(PhysicalPingInNamespaces, PhysicalRouteSkipsTheSoftwareInterface) {
  auto link = capture("ip -n " + client_ + " -o link show eth0");
  ASSERT_EQ(link.status, 0);
  const auto veth_index = static_cast<std::uint32_t>(std::stoul(link.out));

  // Netlink sockets belong to the namespace of the thread that opens them.
  std::optional<PhysicalRoute> route;
  std::thread inside([&] {
    Fd ns(open(("/var/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.valid() || setns(ns.get(), CLONE_NEWNET) != 0) return;
    LinuxNet net;
    route = physical_route(net);
  });
  inside.join();
  ASSERT_TRUE(route);
  EXPECT_EQ(route->if_index, veth_index);
  EXPECT_EQ(route->luid, veth_index);
  EXPECT_EQ(format_ipv4(route->gateway), "198.18.1.1");
  EXPECT_EQ(format_ipv4(route->source), "198.18.1.2");
}

TEST(InvokeRole, PrintsResultsAndErrorsWithExitCodes) {
  struct Case {
    const char* name;
    std::string args;
    int status;
    std::string want;  // substring of the combined output
  };
  const Case cases[] = {
      {"net_ping to loopback", R"(net_ping '{"target":"127.0.0.1","physical":false}')", 0, ""},
      {"unknown command", "no_such_command", 1, "command no_such_command not found"},
      {"argument error", R"(sys_pause '{"pid":"x"}')", 1, "`pid` for command `sys_pause`"},
      {"malformed JSON", R"(net_ping '{"target":')", 1, "not a valid JSON"},
      {"no name", "", 1, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = capture(std::string(TRELK_EXE " --invoke ") + c.args + " 2>&1");
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_NE(run.out.find(c.want), std::string::npos) << run.out;
  }
  auto ping = capture(TRELK_EXE R"( --invoke net_ping '{"target":"127.0.0.1","physical":false}')");
  EXPECT_GE(std::stod(ping.out), 1.0) << ping.out;
}

}  // namespace
}  // namespace trelk
