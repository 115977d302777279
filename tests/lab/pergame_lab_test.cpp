// Per-game routing for real in the namespace lab: the real service in the client
// host, `trelk run` and games that are not, each packet checked at the game host,
// which answers with the source address it saw (10.0.1.2: the client, direct;
// 198.18.4.1: the relay, which masquerades what comes out of the tunnel). One lab
// serves every case; the cases run in order.
#include <bpf/bpf.h>
#include <fcntl.h>

#include "lab/lab_fixture.hpp"
#include "pergame/pergame.hpp"
#include "platform/linux/game_route_linux.hpp"
#include "platform/linux/net_trace_linux.hpp"

namespace trelk {
namespace {

using testing_ns::capture;
using testing_ns::sh;

constexpr const char* kDirect = "10.0.1.2";
constexpr const char* kThroughRelay = "198.18.4.1";
// Each case signs in afresh, with a key of its own: its tunnel address is one of
// the relay's subnet.
constexpr const char* kTunnelSubnet = "10.7.0.";
constexpr const char* kPort = "7777";

// A process whose standard input and output the test holds, one line at a time.
class Talk {
 public:
  explicit Talk(const std::string& command) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Talk() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string line() {
    char buffer[512];
    if (!from_ || !std::fgets(buffer, sizeof buffer, from_)) return "";
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  void say(const std::string& text) {
    std::fprintf(to_, "%s\n", text.c_str());
    std::fflush(to_);
  }
  pid_t pid() const { return pid_; }
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

class PerGameLab : public TunnelLab {
 protected:
  static void SetUpTestSuite() {
    TunnelLab::SetUpTestSuite();
    if (!why_not_.empty()) return;
    cgroup_name_ = "trelk-games-" + prefix_;
    // The game host answers on its address outside the tunnel's prefixes.
    server_ = new Talk("ip netns exec " + prefix_ + "-game " TRELK_PERGAME_PROBE " serve " +
                       env_["GAME_EXTRA"] + " " + kPort);
    if (server_->line() != "ready") {
      why_not_ = "the game host's probe server did not start";
      failed_ = true;
    }
  }
  static void TearDownTestSuite() {
    sh(lab_ + " service down >/dev/null 2>&1");
    delete server_;
    server_ = nullptr;
    if (auto root = cgroup2_root(capture("cat /proc/self/mountinfo").out)) {
      rmdir((*root + "/" + cgroup_name_).c_str());
    }
    TunnelLab::TearDownTestSuite();
  }

  static bool start_service() {
    return sh("TRELK_GAME_CGROUP=" + cgroup_name_ + " " + lab_ + " service up >/dev/null 2>&1") ==
           0;
  }

  // The boost through the real service, as the app starts it: signed in, then
  // tunnel_connect (the data folder is each case's own).
  void boost() {
    ASSERT_TRUE(sign_in().contains(env_["NODE_ID"]));
    Invoked connected = invoke("tunnel_connect", connect_args());
    ASSERT_TRUE(connected.ok) << connected.text;
  }

  // The probe in the client host, bare or through `trelk run`.
  static std::string in_client_words(bool through_trelk) {
    std::string words = "ip netns exec " + client_ + " env";
    for (const auto& word : client_env()) words += " " + quoted(word);
    return words + (through_trelk ? " " TRELK_EXE " run -- " : " ") + TRELK_PERGAME_PROBE;
  }
  static std::string probe(bool through_trelk, const std::string& mode,
                           const std::string& target = "") {
    const std::string to = target.empty() ? env_["GAME_EXTRA"] : target;
    auto run = capture(in_client_words(through_trelk) + " " + mode + " " + to + " " + kPort +
                       " 2>/dev/null");
    std::string out = run.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  static std::string rules() { return in_client("ip rule show") + in_client("ip -6 rule show"); }
  static std::string game_table() {
    return capture("ip -n " + client_ + " route show table " + std::to_string(kGameTable) +
                   " 2>/dev/null")
        .out;
  }
  static std::string cgroup_dir() {
    auto root = cgroup2_root(capture("cat /proc/self/mountinfo").out);
    return root ? *root + "/" + cgroup_name_ : "";
  }
  // Programs attached to the games' cgroup itself (not inherited from above).
  static int programs_on_cgroup() {
    int fd = open(cgroup_dir().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return 0;
    __u32 ids[8];
    __u32 count = 8;
    __u32 flags = 0;
    const int rc = bpf_prog_query(fd, BPF_CGROUP_INET_SOCK_CREATE, 0, &flags, ids, &count);
    close(fd);
    return rc == 0 ? static_cast<int>(count) : -1;
  }

  static inline std::string cgroup_name_;
  static inline Talk* server_ = nullptr;
};

TEST_F(PerGameLab, AGameStartedThroughTrelkTakesTheTunnelFromItsFirstPacket) {
  ASSERT_TRUE(start_service());
  boost();
  const std::string installed = rules();
  EXPECT_NE(installed.find("fwmark 0x746b lookup main suppress_prefixlength 0 proto 116"),
            std::string::npos)
      << installed;
  EXPECT_NE(installed.find("fwmark 0x746b lookup 29803 proto 116"), std::string::npos) << installed;
  EXPECT_NE(installed.find("fwmark 0x746b unreachable proto 116"), std::string::npos) << installed;
  EXPECT_NE(game_table().find("default dev trelk"), std::string::npos) << game_table();

  struct Row {
    const char* name;
    bool through_trelk;
    const char* mode;
    std::string seen;   // by the game host
    std::string local;  // the start of the socket's own source address; "" not checked
  };
  const Row rows[] = {
      {"a process outside the cgroup, UDP", false, "udp", kDirect, ""},
      {"joined, then unconnected UDP", true, "udp", kThroughRelay, ""},
      {"joined, then connected UDP", true, "udp-connected", kThroughRelay, kTunnelSubnet},
      {"a child forked after joining", true, "child", kThroughRelay, ""},
      {"joined, then TCP", true, "tcp", kThroughRelay, kTunnelSubnet},
      {"a process outside the cgroup, TCP", false, "tcp", kDirect, kDirect},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string answer = probe(row.through_trelk, row.mode);
    EXPECT_EQ(answer.substr(0, answer.find(' ')), row.seen) << answer;
    if (!row.local.empty()) {
      EXPECT_EQ(answer.substr(answer.find(' ') + 1, row.local.size()), row.local) << answer;
    }
  }
  Invoked listed = invoke("games_routed", Json::object());
  EXPECT_TRUE(listed.ok && listed.value == Json::array()) << listed.text;
}

TEST_F(PerGameLab, AMovedGameKeepsItsOldSocketsDirectAndRoutesItsNewOnes) {
  Talk game(in_client_words(false) + " early " + env_["GAME_EXTRA"] + " " + kPort);
  ASSERT_EQ(game.line(), "socket");
  // Through the desktop's command, as the app moves a running game.
  Invoked moved = invoke("game_move", Json{{"pid", game.pid()}});
  ASSERT_TRUE(moved.ok) << moved.text;
  EXPECT_EQ(moved.value, 1);
  Invoked listed = invoke("games_routed", Json::object());
  ASSERT_TRUE(listed.ok) << listed.text;
  EXPECT_EQ(listed.value.size(), 1u) << listed.value;
  game.say("go");
  const std::string before = game.line();
  const std::string after = game.line();
  EXPECT_EQ(before.substr(0, before.find(' ')), kDirect) << "a socket made before the move";
  EXPECT_EQ(after.substr(0, after.find(' ')), kThroughRelay) << "a socket made after it";
  EXPECT_EQ(invoke("game_move", Json{{"pid", 0}}).text, "bad pid");
}

TEST_F(PerGameLab, AGamesIpv6IsRefusedNotLeakedDirect) {
  // The lab runs without IPv6; the client gets a global address and a default
  // route out of its physical link, as a dual-stack home network gives.
  in_client("sysctl -qw net.ipv6.conf.all.disable_ipv6=0 net.ipv6.conf.eth0.disable_ipv6=0");
  in_client("ip -6 addr add 2001:db8:1::2/64 dev eth0 nodad");
  in_client("ip -6 route add default via 2001:db8:1::1 dev eth0");
  EXPECT_EQ(probe(false, "udp6", "2001:db8:2::10"), "sent") << "a process outside goes direct";
  EXPECT_EQ(probe(true, "udp6", "2001:db8:2::10"), "error ENETUNREACH");
  EXPECT_EQ(probe(true, "udp6", "2001:db8:1::1"), "sent") << "the LAN's own prefix still works";
}

TEST_F(PerGameLab, AStoppedBoostSendsTheSameGameDirect) {
  Talk game(in_client_words(true) + " early " + env_["GAME_EXTRA"] + " " + kPort);
  ASSERT_EQ(game.line(), "socket");
  Invoked down = invoke("tunnel_disconnect", Json::object());
  EXPECT_TRUE(down.ok) << down.text;
  EXPECT_EQ(rules().find("0x746b"), std::string::npos) << rules();
  EXPECT_EQ(game_table(), "");
  game.say("go");
  for (const std::string& answer : {game.line(), game.line()}) {
    EXPECT_EQ(answer.substr(0, answer.find(' ')), kDirect) << answer;
  }
  EXPECT_EQ(probe(true, "udp").substr(0, std::strlen(kDirect)), kDirect) << "a new game too";
}

TEST_F(PerGameLab, AKilledServiceLeavesNothingForItsNextStart) {
  boost();
  ASSERT_EQ(probe(true, "udp").substr(0, std::strlen(kThroughRelay)), kThroughRelay);
  ASSERT_EQ(programs_on_cgroup(), 1);

  sh("kill -KILL $(cat /run/trelk-lab/" + prefix_ + "/service.pid)");
  ASSERT_TRUE(eventually([] { return programs_on_cgroup() == 0; }))
      << "the program is held by the service's link only";
  EXPECT_NE(rules().find("0x746b"), std::string::npos) << "left by the killed service";

  ASSERT_TRUE(start_service());
  EXPECT_EQ(rules().find("0x746b"), std::string::npos) << rules();
  EXPECT_EQ(game_table(), "");
  EXPECT_FALSE(std::filesystem::exists(cgroup_dir())) << "the empty cgroup is removed";
  EXPECT_EQ(probe(true, "udp").substr(0, std::strlen(kDirect)), kDirect)
      << "no boost after the restart: direct";
}

TEST(PerGameRun, PassesExitStatusAndSignalsAndSaysWhenThereIsNoService) {
  const std::string no_service = "TRELK_SVC_SOCKET=/nonexistent/trelk.sock ";
  auto three = capture(no_service + TRELK_EXE " run -- sh -c 'exit 3' 2>&1");
  EXPECT_EQ(three.status, 3);
  EXPECT_NE(three.out.find(kRunNoService), std::string::npos) << three.out;
  EXPECT_EQ(capture(no_service + TRELK_EXE " run sh -c 'echo plain' 2>/dev/null").out, "plain\n")
      << "without \"--\" too";

  // The wrapper becomes the game: a signal sent to the pid Steam started reaches it.
  Talk game("env " + no_service + TRELK_EXE " run -- sh -c 'echo up; exec sleep 30' 2>/dev/null");
  ASSERT_EQ(game.line(), "up");
  kill(game.pid(), SIGTERM);
  const int status = game.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(capture(no_service + TRELK_EXE " run -- /nonexistent/game 2>/dev/null").status, 127);
  EXPECT_EQ(capture(TRELK_EXE " run 2>/dev/null").status, 2);
}

}  // namespace
}  // namespace trelk
