#include <fcntl.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/nl80211.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "linux/netns_fixture.hpp"
#include "net/nic.hpp"
#include "platform/linux/fd_linux.hpp"
#include "platform/linux/net_linux.hpp"
#include "platform/linux/nic_linux.hpp"
#include "platform/linux/nl80211_linux.hpp"

namespace trelk {
namespace {

using testing_ns::capture;
using testing_ns::Namespaces;
using testing_ns::netns_unavailable;

namespace fs = std::filesystem;

// A scan answer as the kernel would send it: one BSS nest with a BSSID, a
// frequency and an information-element list.
std::vector<char> scan_message(std::size_t bssid_size, const std::vector<std::uint8_t>& ies) {
  std::vector<char> buffer(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* h = mnl_nlmsg_put_header(buffer.data());
  h->nlmsg_type = 0x1c;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(h, sizeof(genlmsghdr)));
  genl->cmd = NL80211_CMD_NEW_SCAN_RESULTS;
  nlattr* bss = mnl_attr_nest_start(h, NL80211_ATTR_BSS);
  const std::uint8_t bssid[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  mnl_attr_put(h, NL80211_BSS_BSSID, bssid_size, bssid);
  mnl_attr_put_u32(h, NL80211_BSS_FREQUENCY, 2437);
  mnl_attr_put(h, NL80211_BSS_INFORMATION_ELEMENTS, ies.size(), ies.data());
  mnl_attr_nest_end(h, bss);
  buffer.resize(h->nlmsg_len);
  return buffer;
}

TEST(Nl80211Scan, ReadsTheSsidElementWithinItsBounds) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> ies;
    std::string want;
  };
  std::vector<std::uint8_t> long_ssid = {0, 40};
  long_ssid.insert(long_ssid.end(), 40, 'n');
  const Case cases[] = {
      {"after another element", {1, 2, 0x82, 0x84, 0, 4, 'h', 'o', 'm', 'e'}, "home"},
      {"cut short", {0, 32, 'h', 'o'}, ""},
      {"a lone element id", {0}, ""},
      {"an earlier element overruns", {1, 200, 0, 4, 'h', 'o', 'm', 'e'}, ""},
      {"hidden", {0, 0}, ""},
      {"longer than 32 bytes", long_ssid, std::string(32, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = scan_message(6, c.ies);
    auto bss = nl80211::read_scan_message(reinterpret_cast<const nlmsghdr*>(message.data()));
    ASSERT_TRUE(bss);
    EXPECT_EQ(bss->ssid, c.want);
    EXPECT_EQ(bss->center_khz, 2437000u);
    EXPECT_EQ(bss->bssid[5], 0x55);
  }
  // A BSSID of the wrong size drops the entry.
  auto bad = scan_message(5, {0, 1, 'x'});
  EXPECT_FALSE(nl80211::read_scan_message(reinterpret_cast<const nlmsghdr*>(bad.data())));

  // A nest whose length claims more than the message holds is not followed.
  auto overrun = scan_message(6, {0, 4, 'h', 'o', 'm', 'e'});
  auto* nest = reinterpret_cast<nlattr*>(overrun.data() + NLMSG_HDRLEN + sizeof(genlmsghdr));
  nest->nla_len = 0xfff0;
  EXPECT_FALSE(nl80211::read_scan_message(reinterpret_cast<const nlmsghdr*>(overrun.data())));

  EXPECT_EQ(nl80211::signal_quality(-50), 100u);
  EXPECT_EQ(nl80211::signal_quality(-70), 60u);
  EXPECT_EQ(nl80211::signal_quality(-100), 0u);
  EXPECT_EQ(nl80211::signal_quality(-120), 0u);
  EXPECT_EQ(nl80211::signal_quality(-10), 100u);
}

struct Invoked {
  int status;
  std::string out;
};

// `trelk --invoke` inside the namespace, in a child process: /sys follows the
// mount that `ip netns exec` makes, not setns. The service socket points nowhere,
// so the privileged commands run in that process, inside the namespace.
Invoked invoke_in(const std::string& ns, const std::string& command, const std::string& args = "") {
  const std::string env = "env TRELK_SVC_SOCKET=/nonexistent/trelk-test.sock APPDATA=" +
                          fs::temp_directory_path().string() + "/tk15-appdata ";
  auto run = capture("ip netns exec " + ns + " " + env + TRELK_EXE " --invoke " + command +
                     (args.empty() ? "" : " '" + args + "'") + " 2>&1");
  while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return {run.status, run.out};
}

TEST(NetDiagNamespaces, ConnectionWifiAndAdapterPerLinkSet) {
  if (auto why = netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::vector<std::string> setup;  // "NS" is replaced by the namespace
    std::string connection;          // printed text; exit 1 when it is an error
    bool connected;
    std::string nic;
  };
  const std::string none = "Сетевая карта не найдена";
  const Case cases[] = {
      {"lo only", {"ip -n NS link set lo up"}, "Нет подключения", false, none},
      {"veth, both ends up",
       {"ip -n NS link add tkA type veth peer name tkB", "ip -n NS link set tkA up",
        "ip -n NS link set tkB up"},
       "\"ethernet\"",
       true,
       R"({"adapter":"veth","kind":"ethernet","options":[],"tuned":false})"},
      {"veth, peer down",
       {"ip -n NS link add tkA type veth peer name tkB", "ip -n NS link set tkA up"},
       "Нет подключения",
       false,
       none},
      {"ifb and an empty bridge, up",
       {"ip -n NS link add tkI type ifb", "ip -n NS link add tkBr type bridge",
        "ip -n NS link set tkI up", "ip -n NS link set tkBr up"},
       "Нет подключения",
       false,
       none},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Namespaces ns("15-");
    const std::string name = ns.add("n" + std::to_string(n++));
    std::vector<std::string> lines;
    for (auto line : c.setup) lines.push_back(line.replace(line.find("NS"), 2, name));
    std::string failed;
    ASSERT_TRUE(Namespaces::script(lines, &failed)) << failed;

    auto connection = invoke_in(name, "sys_connection");
    EXPECT_EQ(connection.status, c.connected ? 0 : 1);
    EXPECT_EQ(connection.out, c.connection);
    auto wifi = invoke_in(name, "sys_wifi");
    EXPECT_EQ(wifi.status, 0);
    EXPECT_EQ(wifi.out, "null");
    auto nic = invoke_in(name, "sys_nic_state");
    EXPECT_EQ(nic.status, c.connected ? 0 : 1);
    EXPECT_EQ(nic.out, c.nic);
  }
}

TEST(NetDiagNamespaces, TuneAndRestoreOnVeth) {
  if (auto why = netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
  Namespaces ns("15-");
  const std::string name = ns.add("t");
  ASSERT_TRUE(Namespaces::script({"ip -n " + name + " link add tkA type veth peer name tkB",
                                  "ip -n " + name + " link set tkA up",
                                  "ip -n " + name + " link set tkB up"}));
  // veth has no EEE and no device to power down: there is nothing to write.
  auto tuned = invoke_in(name, "sys_nic_tune");
  ASSERT_EQ(tuned.status, 0) << tuned.out;
  auto snapshot = parse_json(tuned.out);
  ASSERT_TRUE(snapshot) << tuned.out;
  EXPECT_EQ((*snapshot)["values"], Json::array());
  const std::string adapter = (*snapshot)["adapter"];
  EXPECT_TRUE(adapter == "tkA" || adapter == "tkB") << adapter;

  auto same = invoke_in(name, "sys_nic_restore", to_text(Json{{"snapshot", *snapshot}}));
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "null");
  auto other =
      invoke_in(name, "sys_nic_restore",
                R"({"snapshot":{"adapter":"eth9","values":[{"keyword":"*EEE","value":"1"}]}})");
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.out, "Сетевая карта сменилась — восстанавливать нечего");
}

// Runs `work` on a thread that has entered namespace `name`: netlink sockets follow
// setns, while the sysfs root here is a folder of the test's own.
template <typename F>
void inside(const std::string& name, F work) {
  std::thread t([&] {
    Fd fd(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(setns(fd.get(), CLONE_NEWNET), 0);
    work();
  });
  t.join();
}

TEST(NetDiagNamespaces, PowerControlRoundTripsThroughASysfsRoot) {
  if (auto why = netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
  Namespaces ns("15-");
  const std::string name = ns.add("s");
  ASSERT_TRUE(Namespaces::script({"ip -n " + name + " link add tkA type veth peer name tkB",
                                  "ip -n " + name + " link set tkA up",
                                  "ip -n " + name + " link set tkB up"}));
  const fs::path root = fs::temp_directory_path() / ("tk15-sys-" + std::to_string(getpid()));
  fs::remove_all(root);
  for (const char* link : {"tkA", "tkB"}) {
    const fs::path device = root / "class/net" / link / "device";
    fs::create_directories(device / "power");
    std::ofstream(device / "power/control") << "auto\n";
    fs::create_directory_symlink("../../../../bus/pci/drivers/e1000e", device / "driver");
  }
  auto control = [&](const std::string& link) {
    std::ifstream in(root / "class/net" / link / "device/power/control");
    std::string line;
    std::getline(in, line);
    return line;
  };

  inside(name, [&] {
    LinuxNic nic(root);
    auto reading = nic.read_adapter();
    ASSERT_TRUE(reading) << reading.error();
    const std::string link = reading.value().name;
    EXPECT_EQ(reading.value().description, "e1000e");
    EXPECT_EQ(reading.value().allow, "Enabled");

    // A keyword the link does not report is refused before anything is written.
    auto refused = nic.apply(link, {{"@AllowTurnOff", "Disabled"}, {"*EEE", "0"}});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->untouched);
    EXPECT_EQ(control(link), "auto");

    auto snapshot = tune(nic);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(to_json(snapshot.value()),
              (Json{{"adapter", link},
                    {"values", {{{"keyword", "@AllowTurnOff"}, {"value", "Enabled"}}}}}));
    EXPECT_EQ(control(link), "on");
    EXPECT_EQ(nic_state(nic.read_adapter().value())["tuned"], true);

    EXPECT_EQ(restore(nic, snapshot.value()), std::nullopt);
    EXPECT_EQ(control(link), "auto");
  });
  fs::remove_all(root);
}

}  // namespace
}  // namespace trelk
