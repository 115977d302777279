/*
 * Exercises the Linux tunnel layer for real: the loader of the WireGuard driver library, address
 * and route changes over netlink, the driver library driving a real wireguard-go, and cleanup of
 * tunnels a killed run left behind. The namespace fixtures create a throwaway network namespace,
 * script its links with `ip -n`, run the code under test on a thread that entered the namespace,
 * and check the outcome from outside with `ip -n`. Tests skip when namespaces are unavailable or
 * wireguard-go is not installed.
 */
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "linux/child_linux.hpp"
#include "net/ping.hpp"
#include "netns_fixture.hpp"
#include "platform/linux/fd_linux.hpp"
#include "platform/linux/tunnel_linux.hpp"
#include "wg/tunnel.hpp"

namespace trelk {
namespace {

using testing_ns::capture;
using testing_ns::Namespaces;

namespace fs = std::filesystem;

struct TempDir {
  // The folder is named after the process id, so every TempDir in one run shares the same path; it
  // is created on construction and removed at scope end.
  fs::path path = fs::temp_directory_path() / ("trelk-wg-" + std::to_string(getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

TEST(LinuxDriverLoader, FindsTheLibraryOnlyInItsFolderAndOnlyOnce) {
  TempDir empty;
  LinuxDriver driver(empty.path.string());
  WireGuardLoader loader(driver);
  EXPECT_EQ(loader.get().error(), "Не найден wireguard.dll — переустановите приложение");

  fs::copy_file(TRELK_DRIVER_LIBRARY, empty.path / "wireguard.so");
  // The loader keeps the result of its first get(), so the library copied in afterwards is only
  // seen by a new loader.
  EXPECT_EQ(loader.get().error(), "Не найден wireguard.dll — переустановите приложение")
      << "putting the library in place does not help until the process restarts";
  WireGuardLoader fresh(driver);
  EXPECT_TRUE(fresh.get()) << "the copied library itself is complete";

  LinuxDriver partial(TRELK_PARTIAL_DRIVER_DIR);
  WireGuardLoader damaged(partial);
  // A folder holding an incomplete library gives the damaged message instead of the missing one.
  EXPECT_EQ(damaged.get().error(), "wireguard.dll повреждён");
}

TEST(LinuxDriverLoader, TheProductFindsTheLibraryBesideTheExecutable) {
  // A default-constructed driver looks in the executable's own folder.
  LinuxDriver beside;  // trelk_tests is built next to wireguard.so
  WireGuardLoader loader(beside);
  EXPECT_TRUE(loader.get());
}

// Runs `body` on a thread that entered namespace `ns`: netlink, ioctl sockets and
// child processes started there all belong to it.
void in_namespace(const std::string& ns, const std::function<void()>& body) {
  // ASSERT inside a void helper only returns from the helper, so the test goes on after a failure
  // here.
  ASSERT_TRUE(testing_ns::in_namespace(ns, body)) << ns;
}

class LinuxRoutesInNamespace : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_ns::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ns_name_ = ns_.add("n");
    const std::string n = "ip -n " + ns_name_ + " ";
    std::string failed;
    ASSERT_TRUE(Namespaces::script(
        {n + "link set lo up", n + "tuntap add tk0 mode tun", n + "link set tk0 up",
         n + "link add eth0 type veth peer name eth1", n + "addr add 198.18.9.2/24 dev eth0",
         n + "link set eth0 up", n + "link set eth1 up"},
        &failed))
        << failed;
    // `ip -o link show` starts with the index, as in "7: tk0: …"; stoul reads 7 and stops at the
    // colon.
    tun_ = std::stoul(capture("ip -n " + ns_name_ + " -o link show tk0").out);
    eth_ = std::stoul(capture("ip -n " + ns_name_ + " -o link show eth0").out);
  }
  std::string ip(const std::string& args) { return capture("ip -n " + ns_name_ + " " + args).out; }

  Namespaces ns_{"rt"};
  std::string ns_name_;
  std::uint64_t tun_ = 0, eth_ = 0;
};

TEST_F(LinuxRoutesInNamespace, AddressInterfaceAndRoutes) {
  const RouteSpec on_link{tun_, *parse_ipv4("198.18.0.0"), 24, 0, 0};
  const RouteSpec via{eth_, *parse_ipv4("5.6.7.8"), 32, *parse_ipv4("198.18.9.1"), 0};
  in_namespace(ns_name_, [&] {
    LinuxRoutes routes;
    // Adding the same address or route twice gives kErrorObjectAlreadyExists rather than success.
    EXPECT_EQ(routes.add_address(tun_, *parse_ipv4("10.8.0.2")), 0u);
    EXPECT_EQ(routes.add_address(tun_, *parse_ipv4("10.8.0.2")), kErrorObjectAlreadyExists);
    // MTU 1420 and metric 5, both checked afterwards in `ip` output; an unknown index fails.
    EXPECT_TRUE(routes.set_interface(tun_, 1420, 5));
    EXPECT_FALSE(routes.set_interface(999999, 1420, 5)) << "unknown interface";
    EXPECT_EQ(routes.add_route(on_link), 0u);
    EXPECT_EQ(routes.add_route(on_link), kErrorObjectAlreadyExists);
    EXPECT_EQ(routes.add_route(via), 0u);
    EXPECT_EQ(routes.add_route({tun_, *parse_ipv4("1.2.3.4"), 24, 0, 0}), std::uint32_t{EINVAL})
        << "host bits set";
  });
  // The address shows up as a /32, and the routes carry proto 116.
  EXPECT_NE(ip("-o addr show dev tk0").find("inet 10.8.0.2/32"), std::string::npos);
  EXPECT_NE(ip("-o link show tk0").find("mtu 1420"), std::string::npos);
  const std::string table = ip("route show");
  // The tunnel's interface metric becomes part of each of its routes' priority.
  EXPECT_NE(table.find("198.18.0.0/24 dev tk0 proto 116 scope link metric 5"), std::string::npos)
      << table;
  EXPECT_NE(table.find("5.6.7.8 via 198.18.9.1 dev eth0 proto 116"), std::string::npos) << table;

  in_namespace(ns_name_, [&] {
    LinuxRoutes routes;
    // A new LinuxRoutes object, and set_interface is repeated on it before the deletes.
    routes.set_interface(tun_, 1420, 5);
    EXPECT_EQ(routes.delete_route(on_link), 0u);
    EXPECT_EQ(routes.delete_route(via), 0u);
    // A second delete of the same route returns non-zero.
    EXPECT_NE(routes.delete_route(via), 0u) << "already gone";
  });
  EXPECT_EQ(ip("route show").find("198.18.0.0/24"), std::string::npos);
  EXPECT_EQ(ip("route show").find("5.6.7.8"), std::string::npos);
}

// The driver library over a real wireguard-go: what goes in through the layout
// comes back out of the UAPI.
class LinuxDriverLibrary : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing_ns::netns_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (testing_ns::sh("command -v wireguard-go >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "wireguard-go is not installed (scripts/deps/tunnel.apt)";
    }
    ns_name_ = ns_.add("w");
    ASSERT_EQ(testing_ns::sh("ip -n " + ns_name_ + " link set lo up"), 0);
    // Loading happens in SetUp so each test starts with a resolved function table in api_.
    auto api = loader_.get();
    ASSERT_TRUE(api) << api.error();
    api_ = api.value();
  }

  Namespaces ns_{"drv"};
  std::string ns_name_;
  LinuxDriver driver_;
  WireGuardLoader loader_{driver_};
  WireGuardApi api_;
  // A name of its own: UAPI socket names are shared by every namespace.
  std::u16string name_ = [] {
    std::u16string n = u"tkd";
    for (char c : std::to_string(getpid() % 1000000)) n.push_back(static_cast<char16_t>(c));
    return n;
  }();
};

TEST_F(LinuxDriverLibrary, ConfigurationRoundTripAndErrors) {
  WgKey private_key{}, peer{};
  private_key[0] = 0x48;  // any 32 bytes make a usable private key after clamping
  for (std::size_t i = 0; i < peer.size(); ++i) peer[i] = static_cast<std::uint8_t>(i + 1);
  const auto full =
      build_full_config(private_key, peer, *parse_ipv4("198.18.3.2"), 51820,
                        {{*parse_ipv4("10.7.0.1"), 32}, {*parse_ipv4("198.18.0.0"), 24}});
  const auto addition =
      build_addition(peer, std::vector<std::uint32_t>{*parse_ipv4("203.0.114.9")});

  std::vector<std::uint8_t> back(65536);
  std::uint32_t size = 0;
  int applied = 0, added = 0, read = 0, state = 0, bad = 0;
  std::uint32_t bad_errno = 0, short_errno = 0, short_size = 0;
  std::uint64_t luid = 0;
  bool created = false;
  // Values are copied out of the lambda and asserted outside, since a failed ASSERT inside would
  // only leave the lambda.
  in_namespace(ns_name_, [&] {
    WgAdapter adapter = api_.create_adapter(name_.c_str(), name_.c_str(), nullptr);
    created = adapter != nullptr;
    if (!adapter) return;
    applied = api_.set_configuration(adapter, full.data(), static_cast<std::uint32_t>(full.size()));
    added = api_.set_configuration(adapter, addition.data(),
                                   static_cast<std::uint32_t>(addition.size()));
    api_.get_adapter_luid(adapter, &luid);
    state = api_.set_adapter_state(adapter, kWgAdapterStateUp);
    // size goes in as the buffer capacity and comes back as the bytes written.
    size = static_cast<std::uint32_t>(back.size());
    read = api_.get_configuration(adapter, back.data(), &size);

    // A peer without its public-key flag is refused before anything is sent.
    auto broken = full;
    wg_blob::put_u32(&broken[80], 4);
    bad = api_.set_configuration(adapter, broken.data(), static_cast<std::uint32_t>(broken.size()));
    bad_errno = api_.last_error();
    // 100 bytes is too small: the call fails with EMSGSIZE and writes the needed size into `tiny`,
    // which must equal the full read's size.
    std::uint32_t tiny = 100;
    std::vector<std::uint8_t> small(tiny);
    api_.get_configuration(adapter, small.data(), &tiny);
    short_errno = api_.last_error();
    short_size = tiny;
    api_.close_adapter(adapter);
  });
  ASSERT_TRUE(created);
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(state, 1);
  ASSERT_EQ(read, 1);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(bad_errno, std::uint32_t{EINVAL});
  EXPECT_EQ(short_errno, std::uint32_t{EMSGSIZE});
  EXPECT_EQ(short_size, size) << "the size needed";

  EXPECT_GT(luid, 0u);
  // A 216-byte block followed by 24 bytes per allowed entry: 216 + 3 × 24 = 288.
  ASSERT_EQ(size, 216u + 24u * 3u);
  const std::uint8_t* p = back.data();
  EXPECT_EQ(wg_blob::get_u32(p + 72), 1u);
  EXPECT_EQ(0, std::memcmp(p + 88, peer.data(), 32));
  EXPECT_EQ(wg_blob::get_u16(p + 152), 25u);
  EXPECT_EQ(wg_blob::get_u16(p + 156), 2u);
  // The port is stored high byte first: 51820 is 0xCA6C, so bytes 202 and 108.
  EXPECT_EQ(p[158], 51820 >> 8);
  EXPECT_EQ(p[159], 51820 & 0xff);
  EXPECT_EQ(format_ipv4(*reinterpret_cast<const std::uint32_t*>(p + 160)), "198.18.3.2");
  EXPECT_EQ(wg_blob::get_u64(p + 200), 0u) << "never handshaken";
  EXPECT_EQ(wg_blob::get_u32(p + 208), 3u);
  std::vector<std::string> allowed;
  for (int i = 0; i < 3; ++i) {
    // Each entry has its address at offset 0 and its prefix length at byte 18. They are sorted so
    // the check does not depend on the order returned.
    const std::uint8_t* e = p + 216 + 24 * i;
    allowed.push_back(format_ipv4(*reinterpret_cast<const std::uint32_t*>(e)) + "/" +
                      std::to_string(e[18]));
  }
  std::sort(allowed.begin(), allowed.end());
  EXPECT_EQ(allowed, (std::vector<std::string>{"10.7.0.1/32", "198.18.0.0/24", "203.0.114.9/32"}));

  // Closed: the process, the interface and its socket are gone.
  std::string name(name_.begin(), name_.end());
  EXPECT_NE(testing_ns::sh("ip -n " + ns_name_ + " link show " + name + " >/dev/null 2>&1"), 0);
  EXPECT_FALSE(fs::exists("/var/run/wireguard/" + name + ".sock"));
}

TEST_F(LinuxDriverLibrary, CreateFailsWithTheReason) {
  std::uint32_t code = 0;
  in_namespace(ns_name_, [&] {
    // Pointing TRELK_WIREGUARD_GO at a missing file makes creation fail, and last_error reports
    // ENOENT. The variable is unset before leaving so later tests are unaffected.
    setenv("TRELK_WIREGUARD_GO", "/nonexistent/wireguard-go", 1);
    WgAdapter adapter = api_.create_adapter(name_.c_str(), name_.c_str(), nullptr);
    code = api_.last_error();
    unsetenv("TRELK_WIREGUARD_GO");
    if (adapter) api_.close_adapter(adapter);
    EXPECT_EQ(adapter, nullptr);
  });
  EXPECT_EQ(code, std::uint32_t{ENOENT});
}

// A process holding a tunnel is SIGKILLed: its wireguard-go must end with it,
// taking the interface and its socket along.
TEST_F(LinuxDriverLibrary, TunnelEndsWithTheProcessThatMadeIt) {
  const std::string name(name_.begin(), name_.end());
  const std::string folder = fs::path(TRELK_DRIVER_LIBRARY).parent_path().string();
  // The holder runs inside the namespace and prints "up" once its tunnel exists; exec keeps
  // holder.pid the process that is killed.
  test::Child holder = test::spawn(
      {"/bin/sh", "-c",
       "exec ip netns exec " + ns_name_ + " " TRELK_TUNNEL_HOLDER " " + folder + " " + name},
      {});
  ASSERT_GT(holder.pid, 0);
  std::string line;
  char c = 0;
  while (::read(holder.out_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  ASSERT_EQ(line, "up");
  const std::string show = "ip -n " + ns_name_ + " link show " + name + " >/dev/null 2>&1";
  ASSERT_EQ(testing_ns::sh(show), 0);

  ::kill(holder.pid, SIGKILL);
  holder.wait();
  bool ended = false;
  // Checks for up to 5 s (500 × 10 ms) that the link and its socket are both gone.
  for (int i = 0; i < 500 && !ended;
       ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    ended = testing_ns::sh(show) != 0 && !fs::exists("/var/run/wireguard/" + name + ".sock");
  }
  EXPECT_TRUE(ended) << "the tunnel outlived the process that made it";
  // A tunnel that outlived the kill is removed here so it does not spill into later runs.
  if (!ended) in_namespace(ns_name_, [&] { remove_stale_tunnel(name); });
}

// What a killed run left (the link, a route on it, the relay's host route) is
// removed at the next start, and nothing else; a tunnel a running copy holds is
// not touched.
TEST_F(LinuxDriverLibrary, LeftoversOfAKilledRunAreRemovedAtStart) {
  const std::string name(name_.begin(), name_.end());
  const std::string n = "ip -n " + ns_name_ + " ";
  auto routes = [&] { return capture(n + "route show").out; };
  std::string failed;
  // Leftovers: a tun with this test's name, a route on it and a host route via eth0, both tagged
  // proto 116, plus a proto static route that must survive.
  ASSERT_TRUE(Namespaces::script(
      {n + "link add eth0 type veth peer name eth1", n + "addr add 198.18.9.2/24 dev eth0",
       n + "link set eth0 up", n + "link set eth1 up", n + "tuntap add " + name + " mode tun",
       n + "link set " + name + " up", n + "route add 198.18.0.0/28 dev " + name + " proto 116",
       n + "route add 5.6.7.8 via 198.18.9.1 dev eth0 proto 116",
       n + "route add 9.9.9.9 via 198.18.9.1 dev eth0 proto static"},
      &failed))
      << failed;

  bool removed = false;
  in_namespace(ns_name_, [&] { removed = remove_stale_tunnel(name); });
  EXPECT_TRUE(removed);
  EXPECT_NE(testing_ns::sh(n + "link show " + name + " >/dev/null 2>&1"), 0);
  std::string table = routes();
  EXPECT_EQ(table.find("5.6.7.8"), std::string::npos) << table;
  EXPECT_EQ(table.find("198.18.0.0/28"), std::string::npos) << table;
  EXPECT_NE(table.find("9.9.9.9 via 198.18.9.1"), std::string::npos) << "not ours: kept\n" << table;

  // Held by this very program (a desktop application that brought its own
  // tunnel up): left alone.
  in_namespace(ns_name_, [&] {
    WgAdapter adapter = api_.create_adapter(name_.c_str(), name_.c_str(), nullptr);
    ASSERT_NE(adapter, nullptr);
    // The proto 116 route re-added while this process holds the adapter survives the call.
    ASSERT_EQ(testing_ns::sh("ip route add 5.6.7.8 via 198.18.9.1 dev eth0 proto 116"), 0);
    EXPECT_FALSE(remove_stale_tunnel(name));
    EXPECT_NE(if_nametoindex(name.c_str()), 0u);
    api_.close_adapter(adapter);
  });
  EXPECT_NE(routes().find("5.6.7.8"), std::string::npos);
}

// Between making its link and listening on its socket, a wireguard-go that a
// running copy of this program started is that copy's bring-up, not a leftover.
TEST_F(LinuxDriverLibrary, ATunnelStillStartingIsNotALeftover) {
  const std::string name(name_.begin(), name_.end());
  const std::string n = "ip -n " + ns_name_ + " ";
  ASSERT_EQ(testing_ns::sh(n + "tuntap add " + name + " mode tun"), 0);
  // The stand-in has wireguard-go's command line, this process as its parent and
  // no socket: `tail -f FILE` started under that name waits forever.
  const fs::path folder = fs::temp_directory_path() / ("trelk-starting-" + name);
  fs::create_directories(folder);
  // An empty file named like the interface, so `tail -f` has something to follow in the working
  // folder.
  std::ofstream(folder / name).close();
  // sh, ip netns exec and bash all exec in turn, so starting.pid itself becomes the process named
  // wireguard-go, a child of this test.
  test::Child starting =
      test::spawn({"/bin/sh", "-c",
                   "cd " + folder.string() + " && exec ip netns exec " + ns_name_ +
                       " bash -c 'exec -a wireguard-go tail -f " + name + "'"},
                  {}, false);
  ASSERT_GT(starting.pid, 0);
  // /proc cmdline separates arguments with NUL bytes; the explicit length 16 keeps the embedded
  // NULs, which a plain C string would cut off at the first one.
  const std::string want = std::string("wireguard-go\0-f\0", 16) + name + '\0';
  bool started = false;
  for (int i = 0; i < 500 && !started;
       ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    std::ifstream file("/proc/" + std::to_string(starting.pid) + "/cmdline");
    started =
        std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()) == want;
  }
  ASSERT_TRUE(started);

  bool removed = true;
  in_namespace(ns_name_, [&] { removed = remove_stale_tunnel(name); });
  // While that process runs, the link counts as a bring-up in progress and is left in place.
  EXPECT_FALSE(removed);
  EXPECT_EQ(testing_ns::sh(n + "link show " + name + " >/dev/null 2>&1"), 0);

  ::kill(starting.pid, SIGKILL);
  starting.wait();
  in_namespace(ns_name_, [&] { removed = remove_stale_tunnel(name); });
  EXPECT_TRUE(removed) << "once nothing starts it, the link is a leftover";
  fs::remove_all(folder);
}

}  // namespace
}  // namespace trelk
