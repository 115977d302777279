// The network monitor on the real kernel: eBPF programs at the cgroup v2 root
// count a child's UDP bytes, learn where a game sends, and leave nothing attached
// when the monitoring process is killed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/json.hpp"
#include "linux/child_linux.hpp"
#include "linux/netns_fixture.hpp"
#include "netmon/monitor.hpp"
#include "platform/linux/net_trace_linux.hpp"
#include "platform/linux/process_linux.hpp"

namespace trelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(NetTraceLinux, FindsTheCgroup2Root) {
  const char* hybrid =
      "25 1 0:23 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
      "26 25 0:24 /sub /mnt/bound rw - cgroup2 cgroup2 rw\n"
      "27 25 0:24 / /sys/fs/cgroup/unified rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"
      "28 25 0:25 / /sys/fs/cgroup/cpu rw shared:10 - cgroup cgroup rw,cpu\n";
  EXPECT_EQ(cgroup2_root(hybrid), "/sys/fs/cgroup/unified");
  EXPECT_EQ(cgroup2_root("30 1 0:26 / /mnt/with\\040space rw - cgroup2 none rw\n"),
            "/mnt/with space");
  EXPECT_EQ(cgroup2_root("28 25 0:25 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"),
            std::nullopt);
}

class NetMonLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to load eBPF programs";
    monitor_ =
        std::make_unique<NetMonitor>(*trace_, [] { return std::chrono::steady_clock::now(); });
    if (auto error = monitor_->ensure_running()) {
      GTEST_SKIP() << "the kernel refuses the monitor's BPF programs: " << *error;
    }
    char templ[] = "/tmp/trelk-netmon-XXXXXX";
    ASSERT_TRUE(::mkdtemp(templ));
    dir_ = templ;
  }
  void TearDown() override {
    monitor_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::uint64_t sent_by(pid_t pid) {
    auto counters = monitor_->counters_snapshot();
    if (!counters) return 0;
    auto it = counters.value().find(static_cast<std::uint32_t>(pid));
    return it == counters.value().end() ? 0 : it->second.sent;
  }

  // The sender under another name (its /proc/PID/exe is what the process list reads).
  std::string sender_named(const std::string& name) {
    std::string path = dir_ + "/" + name;
    fs::copy_file(TRELK_UDP_SENDER, path);
    return path;
  }

  // A namespace with a dummy link on 198.18.0.0/24: sends to it leave the stack there
  // and go nowhere.
  std::string lab_namespace(testing_ns::Namespaces& spaces) {
    std::string ns = spaces.add("d");
    std::string failed;
    if (!testing_ns::Namespaces::script(
            {"ip -n " + ns + " link set lo up", "ip -n " + ns + " link add d0 type dummy",
             "ip -n " + ns + " addr add 198.18.0.1/24 dev d0", "ip -n " + ns + " link set d0 up"},
            &failed)) {
      ADD_FAILURE() << "namespace set-up failed at: " << failed;
    }
    return ns;
  }

  std::unique_ptr<NetTracePort> trace_ = make_linux_net_trace();
  std::unique_ptr<NetMonitor> monitor_;
  LinuxProcesses processes_;
  std::string dir_;
};

TEST_F(NetMonLinux, CountsAChildsUdpBytes) {
  testing_ns::Namespaces spaces("nm");
  std::string ns = lab_namespace(spaces);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"loopback", {"127.0.0.1", "9", "50", "1000", "0"}},
      {"namespace", {"--netns", ns, "198.18.0.10", "9", "50", "1000", "0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {TRELK_UDP_SENDER};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::Child child = test::spawn(argv, {});
    ASSERT_GT(child.pid, 0);
    EXPECT_TRUE(test::eventually([&] { return sent_by(child.pid) >= 50 * 1000; }, 5s))
        << "sent " << sent_by(child.pid);
  }
}

TEST_F(NetMonLinux, LearnsWhereAGameSendsAndNothingElse) {
  testing_ns::Namespaces spaces("nl");
  std::string ns = lab_namespace(spaces);
  // Both start sending after the first learn has made the game watched.
  test::Child game = test::spawn(
      {sender_named("cs2.exe"), "--netns", ns, "198.18.0.10", "9", "400", "100", "10"}, {});
  test::Child other = test::spawn(
      {sender_named("notagame"), "--netns", ns, "198.18.0.11", "9", "400", "100", "10"}, {});
  ASSERT_GT(game.pid, 0);
  ASSERT_GT(other.pid, 0);

  std::vector<std::string> learned;
  EXPECT_TRUE(test::eventually(
      [&] {
        auto ips = monitor_->learn_snapshot(processes_);
        learned = ips ? ips.value() : std::vector<std::string>{"error: " + ips.error()};
        return learned == std::vector<std::string>{"198.18.0.10"};
      },
      5s));
  EXPECT_EQ(learned, std::vector<std::string>{"198.18.0.10"});
  EXPECT_GT(sent_by(other.pid), 0u);  // counted, never learned

  // The game ends: the next learn finds none running and forgets.
  ::kill(game.pid, SIGKILL);
  game.wait();
  auto after = monitor_->learn_snapshot(processes_);
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(after.value().empty());
}

// The programs attached at the cgroup v2 root, by id, from the kernel's own query.
std::set<std::uint64_t> attached_ids(const std::string& root) {
  auto run = testing_ns::capture("bpftool -j cgroup show " + root + " 2>/dev/null");
  auto json = parse_json(run.out);
  std::set<std::uint64_t> ids;
  if (!json || !json->is_array()) return ids;
  for (const auto& p : *json) {
    if (p.contains("id") && p.contains("name") && p["name"].is_string() &&
        p["name"].get<std::string>().rfind("tk_", 0) == 0) {
      ids.insert(p["id"].get<std::uint64_t>());
    }
  }
  return ids;
}

TEST_F(NetMonLinux, KilledServiceLeavesNothingAttached) {
  if (testing_ns::sh("command -v bpftool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bpftool";
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  auto root = cgroup2_root(text.str());
  ASSERT_TRUE(root);
  monitor_.reset();  // only the service's programs from here on
  auto before = attached_ids(*root);

  std::vector<std::string> env = {"TRELK_SVC_SOCKET=" + dir_ + "/svc.sock"};
  test::Child service = test::spawn({TRELK_EXE, "--service-debug"}, env, false);
  ASSERT_GT(service.pid, 0);
  // The service starts its monitor on the first "counters".
  ASSERT_TRUE(test::eventually([&] {
    return test::run({TRELK_EXE, "--service-ping"}, env).find("counters: Some({\"counters\"") !=
           std::string::npos;
  }));
  std::set<std::uint64_t> ours;
  for (auto id : attached_ids(*root)) {
    if (!before.contains(id)) ours.insert(id);
  }
  EXPECT_EQ(ours.size(), 8u) << "one link per program";

  ::kill(service.pid, SIGKILL);
  service.wait();
  EXPECT_TRUE(test::eventually([&] {
    for (auto id : attached_ids(*root)) {
      if (ours.contains(id)) return false;
    }
    return true;
  })) << "a program of the killed service is still attached";
}

}  // namespace
}  // namespace trelk
