// Inside the virtual machine, whose kernel has WireGuard: the product brings its
// tunnel up through the kernel driver against a far end in another namespace
// (kernel or wireguard-go), handshakes, carries traffic and tears down.
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "linux/netns_fixture.hpp"
#include "platform/linux/wg_kernel_linux.hpp"
#include "vm/vm_net.hpp"

namespace trelk {
namespace {

// First in this binary, before anything else resolves the family: the machine
// boots without WireGuard loaded, and the look-up alone loads it.
TEST(KernelModuleVm, TheFamilyLookUpLoadsTheModule) {
  if (access("/sys/module/wireguard", F_OK) == 0) {
    GTEST_SKIP() << "WireGuard was already loaded (built in, or loaded by something else)";
  }
  EXPECT_EQ(KernelWireGuard().resolve(), 0);
  EXPECT_EQ(access("/sys/module/wireguard", F_OK), 0);
}

class KernelTunnelVm : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (auto why = testing_ns::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (KernelWireGuard().resolve() != 0) GTEST_SKIP() << "this kernel has no WireGuard";
    client_ = ns_.add("c");
    far_ = ns_.add("f");
    std::string failed;
    ASSERT_TRUE(testing_ns::Namespaces::script(
        {"ip -n " + client_ + " link set lo up", "ip -n " + far_ + " link set lo up",
         "ip link add tkvc netns " + client_ + " type veth peer name tkvf netns " + far_,
         "ip -n " + client_ + " addr add 198.18.1.1/24 dev tkvc",
         "ip -n " + far_ + " addr add 198.18.1.2/24 dev tkvf",
         "ip -n " + client_ + " link set tkvc up", "ip -n " + far_ + " link set tkvf up"},
        &failed))
        << failed;
  }

  testing_ns::Namespaces ns_{"vm"};
  std::string client_, far_;
};

TEST_P(KernelTunnelVm, UpHandshakeTrafficDown) {
  const vm::Keys client = vm::keys(0x41), far = vm::keys(0x52);
  vm::Driver far_driver(GetParam());
  ASSERT_TRUE(far_driver.api) << far_driver.api.error();
  const WireGuardApi& far_api = far_driver.api.value();
  WgAdapter far_end = nullptr;
  ASSERT_TRUE(vm::in_netns(far_, [&] {
    far_end = vm::far_end(far_api, "tkf", far, 51820, client, "10.9.0.2", "10.9.0.1", far_);
  }));
  ASSERT_NE(far_end, nullptr) << far_api.last_error();

  TunnelStats during, after;
  int answered = 0;
  bool link_gone = false;
  ASSERT_TRUE(vm::in_netns(client_, [&] {
    vm::ClientTunnel product;  // the product's own choice of driver
    auto up =
        product.up(vm::client_config(client, far, "198.18.1.2:51820"), std::chrono::seconds(20));
    ASSERT_TRUE(up) << up.error();
    for (int i = 0; i < 5; ++i) answered += product.echo_ms(*parse_ipv4("10.9.0.1")) ? 1 : 0;
    during = product.tunnel.stats();
    product.tunnel.down();
    after = product.tunnel.stats();
    link_gone = if_nametoindex("trelk") == 0;
  }));
  // A kernel link is found by its index in its own namespace.
  std::optional<PeerCounters> far_counters;
  vm::in_netns(far_, [&] {
    far_counters = read_peer_counters(far_api, far_end);
    far_api.close_adapter(far_end);
  });

  EXPECT_EQ(during.driver, std::optional<std::string>("kernel"));
  EXPECT_TRUE(during.handshakeAge) << "handshake against " << GetParam();
  EXPECT_GE(answered, 4) << "echoes through the tunnel to the far end";
  EXPECT_GT(during.rxBytes, 0u);
  EXPECT_GT(during.txBytes, 0u);
  ASSERT_TRUE(far_counters);
  EXPECT_GT(far_counters->rx_bytes, 0u);
  EXPECT_FALSE(after.up);
  EXPECT_TRUE(link_gone) << "the kernel link goes with the tunnel";
}

// A kernel link has no process of its own to show that it is alive: the start-up
// clean-up must leave the link a running process holds, and remove one that a
// killed run left behind.
TEST(KernelLeftoverVm, AHeldLinkStaysALeftoverGoes) {
  if (auto why = testing_ns::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (KernelWireGuard().resolve() != 0) GTEST_SKIP() << "this kernel has no WireGuard";
  testing_ns::Namespaces ns("vml");
  const std::string name = ns.add("l");
  vm::Driver driver("kernel");
  ASSERT_TRUE(driver.api) << driver.api.error();
  const WireGuardApi& api = driver.api.value();
  bool made = false, held_stays = false, leftover_goes = false;
  ASSERT_TRUE(vm::in_netns(name, [&] {
    WgAdapter adapter = api.create_adapter(kTunnelName, kTunnelName, nullptr);
    if (!adapter) return;
    remove_stale_tunnel("trelk");
    held_stays = if_nametoindex("trelk") != 0;
    api.close_adapter(adapter);
    // What a killed run leaves: the link, and nobody holding its lock.
    unsigned index = 0;
    made = KernelWireGuard().create_link("trelk", index) == 0;
    remove_stale_tunnel("trelk");
    leftover_goes = if_nametoindex("trelk") == 0;
  }));
  EXPECT_TRUE(held_stays);
  ASSERT_TRUE(made);
  EXPECT_TRUE(leftover_goes);
}

INSTANTIATE_TEST_SUITE_P(FarEnd, KernelTunnelVm, testing::Values("kernel", "wireguard-go"),
                         [](const auto& info) {
                           return std::string(info.param) == "kernel" ? "Kernel" : "WireGuardGo";
                         });

}  // namespace
}  // namespace trelk
