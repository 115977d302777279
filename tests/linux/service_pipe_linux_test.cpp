// The service pipe over a real Unix socket: the protocol's edge cases, the client
// check, concurrency, a busy socket and safe creation of the socket file.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/app.hpp"
#include "helpers/idle_connections_linux.hpp"
#include "linux/child_linux.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/linux/fd_linux.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/pipe_linux.hpp"
#include "service/protocol.hpp"
#include "service/server.hpp"

namespace trelk {
namespace {

std::string make_temp_dir() {
  char templ[] = "/tmp/trelk-svc-XXXXXX";
  return ::mkdtemp(templ) ? templ : "";
}

Fd raw_connect(const std::string& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return {};
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

constexpr uid_t kNobody = 65534;

// Serves one connection at `path` from a child running as an unprivileged user
// (the socket is listening before it appears at `path`):
// either this test program (answers any line with {"ok":true}) or Python (also
// answers, and writes the number of request bytes it received to `count_file`).
pid_t serve_once_as_nobody(const std::string& path, bool python, const std::string& count_file) {
  // Both server variants bind at path + ".new" and rename it onto path only after listen succeeds,
  // so once exists_within sees the path, a connect there is already queued instead of refused.
  const std::string fresh = path + ".new";
  sockaddr_un address = unix_address(fresh);
  pid_t pid = ::fork();
  // The parent gets the child's pid back at once; a failed fork returns -1, which the caller
  // rejects with ASSERT_GT.
  if (pid != 0) return pid;
  // The group is dropped before the user because a process that is no longer root cannot change
  // its groups. Each failing step exits with its own status (120, 121, 127), so a failure can be
  // told apart from a normal 0 exit.
  if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) {
    ::_exit(120);
  }
  // The Python server counts every byte it got up to the line feed or end of stream and writes
  // that count to count_file. The test can then tell whether the client wrote anything before it
  // gave up.
  if (python) {
    ::execl("/usr/bin/python3", "python3", "-c",
            "import socket,sys\n"
            "s=socket.socket(socket.AF_UNIX)\n"
            "import os\n"
            "s.bind(sys.argv[1]+'.new')\n"
            "s.listen(4)\n"
            "os.rename(sys.argv[1]+'.new',sys.argv[1])\n"
            "c,_=s.accept()\n"
            "data=b''\n"
            "while not data.endswith(b'\\n'):\n"
            "  b=c.recv(65536)\n"
            "  if not b: break\n"
            "  data+=b\n"
            "open(sys.argv[2],'w').write(str(len(data)))\n"
            "c.sendall(b'{\"ok\":true}\\n')\n",
            path.c_str(), count_file.c_str(), nullptr);
    ::_exit(127);
  }
  // This branch is the same executable as the client under test, so the client's check is expected
  // to accept it. It discards the request up to the line feed and sends a fixed reply.
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 4) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
    ::_exit(121);
  }
  // Only one connection is served before exiting with status 0, which the caller checks through
  // waitpid.
  int client = ::accept(listener, nullptr, nullptr);
  char c = 0;
  while (::read(client, &c, 1) == 1 && c != '\n') {
  }
  const char reply[] = "{\"ok\":true}\n";
  (void)!::write(client, reply, sizeof(reply) - 1);
  ::_exit(0);
}

// Polls with lstat every 10 ms, so a symlink at path also counts without being followed. For
// example, ms = 5000 gives at most 500 checks before returning false.
bool exists_within(const std::string& path, int ms) {
  struct stat st {};
  for (int waited = 0; waited < ms; waited += 10) {
    if (::lstat(path.c_str(), &st) == 0) return true;
    ::usleep(10000);
  }
  return false;
}

// Returns true when data or end of stream is pending within ms. A timeout or a poll error both
// give false.
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// Each test gets its own temporary directory, a LinuxPipe at svc.sock inside it, and service ops
// in which only tunnel_add and nic_restore are replaced by recording stubs.
class LinuxServicePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/svc.sock";
    pipe_ = std::make_unique<LinuxPipe>(path_);
    // Every op other than the two replaced below keeps what not_built_ops() returns.
    ops_ = not_built_ops();
    // Records only how many ips arrived, so the edge-case table can show that a string "ips"
    // reached the op as an empty list.
    ops_.tunnel_add = [this](const std::vector<std::string>& ips) {
      record("tunnel_add " + std::to_string(ips.size()));
      return OpResult(Json{{"added", ips}});
    };
    ops_.nic_restore = [this](const Json&) {
      record("nic_restore");
      return OpResult(Json::object());
    };
    // Built last because it takes pipe_, shell_ and ops_, which are set up above.
    context_ = std::make_unique<ServiceContext>(ServiceContext{*pipe_, shell_, ops_});
  }
  void TearDown() override {
    // The server goes first so it stops serving before its socket file and directory are removed.
    server_.reset();
    ::unlink(path_.c_str());
    std::system(("rm -rf " + dir_).c_str());
  }
  // Listening is kept out of SetUp so tests can first plant files at the path or use the listener
  // directly.
  void start() {
    auto listener = pipe_->listen();
    ASSERT_TRUE(listener.ok()) << listener.error();
    server_ = std::make_unique<PipeServer>(std::move(listener).value(), *context_);
  }
  // Guarded by mutex_ because the stubs are called by the server while the test body reads calls_.
  void record(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::string dir_, path_;
  std::unique_ptr<LinuxPipe> pipe_;
  LinuxShell shell_;
  ServiceOps ops_;
  std::unique_ptr<ServiceContext> context_;
  std::unique_ptr<PipeServer> server_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

TEST_F(LinuxServicePipe, AnswersTheProtocolsEdgeCases) {
  start();
  // Has no closing brace and no line feed; 70,000 bytes of padding pass the 65,536-byte limit, so
  // the server must reject on length alone.
  const std::string oversize = "{\"op\":\"ping\",\"pad\":\"" + std::string(70000, 'a');
  struct Row {
    const char* name;
    std::string request;
    const char* reply;
    const char* call;
  };
  const Row rows[] = {
      {"ping", "{\"op\":\"ping\"}\n", R"({"ok":true,"version":"0.1.0"})", nullptr},
      {"op in capitals", "{\"op\":\"Ping\"}\n",
       R"({"error":"unknown op","kind":"bad_input","ok":false})", nullptr},
      {"array", "[\"ping\"]\n", R"({"error":"unknown op","kind":"bad_input","ok":false})", nullptr},
      {"truncated", "{\"op\":\"ping\"\n",
       R"({"error":"bad request","kind":"bad_input","ok":false})", nullptr},
      {"longer than 65,536 bytes", oversize,
       R"({"error":"bad request","kind":"bad_input","ok":false})", nullptr},
      {"tunnel_add with ips a string", "{\"ips\":\"10.0.0.1\",\"op\":\"tunnel_add\"}\n",
       R"({"added":[],"ok":true})", "tunnel_add 0"},
      {"nic_restore without snapshot", "{\"op\":\"nic_restore\"}\n",
       R"({"error":"bad snapshot","kind":"bad_input","ok":false})", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared per row so each row's check sees only the op calls its own request caused.
    calls_.clear();
    Fd client = raw_connect(path_);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(send_all(client.get(), row.request));
    EXPECT_EQ(read_line(client.get()), std::string(row.reply) + "\n");
    client.reset();
    // A null call means the request must be rejected before any op runs.
    if (row.call) {
      EXPECT_EQ(calls(), std::vector<std::string>{row.call});
    } else {
      EXPECT_TRUE(calls().empty());
    }
  }
}

TEST_F(LinuxServicePipe, WaitsForTheLineFeedWhileServingOthers) {
  start();
  Fd first = raw_connect(path_);
  ASSERT_TRUE(send_all(first.get(), "{\"op\":\"ping\"}"));
  // 300 ms with nothing readable shows the server is still waiting for the line feed, not
  // answering or closing.
  EXPECT_FALSE(readable_within(first.get(), 300)) << "answered before the request ended";

  // A second client is served at once on a fresh connection.
  auto second = service_call(*pipe_, Json{{"op", "ping"}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["version"], "0.1.0");

  // Closing its end completes the first request.
  ::shutdown(first.get(), SHUT_WR);
  // After SHUT_WR the server treats end of stream as the end of the line and answers the complete
  // ping.
  EXPECT_EQ(read_line(first.get()), "{\"ok\":true,\"version\":\"0.1.0\"}\n");
}

TEST_F(LinuxServicePipe, RefusesOtherExecutables) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  start();
  // The Python interpreter is a different executable from this test program, so the server refuses
  // it. BrokenPipeError is tolerated because the server may reply and close before the send
  // completes.
  std::string out = test::run({"/usr/bin/python3", "-c",
                               "import socket,sys\n"
                               "s=socket.socket(socket.AF_UNIX)\n"
                               "s.connect(sys.argv[1])\n"
                               "try: s.sendall(b'{\"op\":\"ping\"}\\n')\n"
                               "except BrokenPipeError: pass\n"
                               "sys.stdout.write(s.makefile('rb').readline().decode())\n",
                               path_});
  EXPECT_EQ(out, "{\"error\":\"untrusted client\",\"kind\":\"not_permitted\",\"ok\":false}\n");
  EXPECT_TRUE(calls().empty());
}

// Whoever serves the socket path is checked before a request is written: root, or
// this same program under another user, is the service; anything else is an
// impostor that learns nothing and leaves the caller to run the work itself.
TEST_F(LinuxServicePipe, ClientsSendNothingToAnImpostorServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  // Opened to everyone so the child running as kNobody can create and rename its socket inside the
  // directory.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  const std::string count_file = dir_ + "/received";
  struct Row {
    const char* name;
    bool python;
    bool served;
  };
  // The Python server must get zero request bytes and leave the call empty. This program running
  // as kNobody must be recognised and answer.
  for (const Row& row :
       {Row{"python as nobody", true, false}, Row{"this program as nobody", false, true}}) {
    SCOPED_TRACE(row.name);
    ::unlink(path_.c_str());
    ::unlink(count_file.c_str());
    pid_t server = serve_once_as_nobody(path_, row.python, count_file);
    ASSERT_GT(server, 0);
    ASSERT_TRUE(exists_within(path_, 5000));
    auto reply = service_call(*pipe_, Json{{"op", "ping"}});
    EXPECT_EQ(reply.has_value(), row.served);
    if (!row.served) {
      // Waiting for the Python server to exit guarantees count_file is written. Its count stays 0
      // only if the client closed without sending.
      int status = 0;
      ::waitpid(server, &status, 0);
      std::ifstream in(count_file);
      std::string count;
      in >> count;
      EXPECT_EQ(count, "0") << "request bytes reached the impostor";
    } else {
      int status = 0;
      ::waitpid(server, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

// The connection outlives the process that made it; another program then gets
// its pid. The server must not take that program for its client.
TEST_F(LinuxServicePipe, PeerWhosePidWentToAnotherProgramIsNotIdentified) {
  if (::geteuid() != 0) GTEST_SKIP() << "choosing a pid needs root";
  auto listener = pipe_->listen();
  ASSERT_TRUE(listener.ok()) << listener.error();
  // Created in the parent but connected in a child, so the peer recorded at connect is that child.
  // The parent's descriptor keeps the connection alive after the child exits.
  Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = unix_address(path_);
  pid_t first = ::fork();
  if (first == 0) {
    ::_exit(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Field order and widths must match the kernel's clone3 argument struct, because its size is
  // passed as the struct length.
  struct CloneArgs {  // struct clone_args of clone3(2), up to set_tid_size
    std::uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
        set_tid_size;
  };
  // Asks for the pid of the child that just exited, so a new program takes over the pid the
  // connection was made from.
  pid_t wanted = first;
  CloneArgs args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
  args.set_tid_size = 1;
  // In the child, clone3 returns 0 and the child execs sleep to become another program. A negative
  // result (no clone3, or the pid not available) skips the test.
  long second = ::syscall(SYS_clone3, &args, sizeof(args));
  if (second == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  if (second < 0) GTEST_SKIP() << "clone3 with a chosen pid failed: " << std::strerror(errno);
  test::Child guard;
  guard.pid = static_cast<pid_t>(second);
  std::string exe_link = "/proc/" + std::to_string(second) + "/exe";
  bool replaced = false;
  // Waits up to 500 × 10 ms until /proc/<pid>/exe names sleep, so the check below meets a pid that
  // already belongs to the other program.
  for (int i = 0; i < 500 && !replaced; ++i, ::usleep(10000)) {
    char target[256] = {};
    replaced = ::readlink(exe_link.c_str(), target, sizeof(target) - 1) > 0 &&
               std::string(target).find("sleep") != std::string::npos;
  }
  ASSERT_TRUE(replaced);

  // The connection has sat in the backlog since the first child made it; accept only now returns
  // it.
  Accepted accepted = listener.value()->accept();
  ASSERT_EQ(accepted.status, AcceptStatus::Accepted);
  auto peer = accepted.client->peer_image_path();
  // Reporting sleep's path here would mean the server identified the wrong program.
  EXPECT_FALSE(peer.ok()) << "identified as " << peer.value();
  socket.reset();
  accepted.client->finish();
}

// Each thread makes its own service_call; answered counts only replies whose "ok" is true.
TEST_F(LinuxServicePipe, AHundredConcurrentClientsAreAllAnswered) {
  start();
  constexpr int kClients = 100;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto reply = service_call(*pipe_, Json{{"op", "ping"}});
      if (reply && (*reply)["ok"] == true) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients);
}

// The same process connects and accepts, so the peer's image path must equal this executable's
// path as shell_ reports it.
TEST_F(LinuxServicePipe, PeerIsTheConnectingProcess) {
  auto listener = pipe_->listen();
  ASSERT_TRUE(listener.ok()) << listener.error();
  auto link = pipe_->connect();
  ASSERT_EQ(link.status, ConnectStatus::Connected);
  Accepted accepted = listener.value()->accept();
  ASSERT_EQ(accepted.status, AcceptStatus::Accepted);
  auto peer = accepted.client->peer_image_path();
  ASSERT_TRUE(peer.ok()) << peer.error();
  EXPECT_EQ(peer.value(), shell_.executable_path().value());
  // The client end is closed before finish() so finish does not wait on an open peer.
  link.connection.reset();
  accepted.client->finish();
}

TEST_F(LinuxServicePipe, FullBacklogIsBusyAndCallersFallBack) {
  // A listener that never accepts and queues one connection at most.
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // With a backlog of 0, the number of connects the kernel still queues is not fixed here. The
  // loop therefore stops at the first Busy, capped at 8 tries.
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  // Kept open, because closing them would free the queue again.
  std::vector<Connected> queued;
  for (int i = 0; i < 8; ++i) {
    auto link = pipe_->connect();
    if (link.status == ConnectStatus::Busy) break;
    ASSERT_EQ(link.status, ConnectStatus::Connected);
    queued.push_back(std::move(link));
  }
  ASSERT_EQ(pipe_->connect().status, ConnectStatus::Busy);
  EXPECT_FALSE(service_call(*pipe_, Json{{"op", "ping"}}).has_value());

  // With the service busy, sys_is_admin must still answer from the fake shell's elevated flag in
  // both cases, showing the app does the work itself.
  for (bool elevated : {false, true}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    auto fake = make_fake_platform();
    fake.platform.pipe = std::make_unique<LinuxPipe>(path_);
    fake.shell->elevated = elevated;
    WorkerPool pool;
    App app(fake.platform, pool);
    install_commands(app);
    auto result = app.dispatcher.invoke_and_wait("sys_is_admin", Json::object());
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value(), Json(elevated));
  }
}

// A local user who holds thousands of connections and sends nothing costs the
// service no thread and no wait: the trusted client is still answered.
TEST_F(LinuxServicePipe, IdleConnectionsOfAnotherUserDoNotStallTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  // Lets kNobody traverse the directory to reach the socket.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  start();
  constexpr int kIdle = 2000;
  // A positive holder means all 2000 connections were made as kNobody and are held open without
  // sending.
  const pid_t holder = test::hold_idle_connections(path_, kIdle, kNobody);
  ASSERT_GT(holder, 0) << "the other user could not connect " << kIdle << " times";
  // The call is made while the idle connections are held; the holder is killed before the
  // assertions so a failure cannot leave it running.
  auto reply = service_call(*pipe_, Json{{"op", "ping"}});
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["version"], "0.1.0") << to_text(*reply);
  // Each idle connection counts as turned away, so the counter reaches at least kIdle.
  EXPECT_GE(server_->clients_turned_away(), static_cast<std::size_t>(kIdle));
}

// Half a request line and then silence: the service answers what it got once the
// request deadline passes, and lets go of the connection.
TEST_F(LinuxServicePipe, AClientThatStopsMidLineIsCutAtTheDeadline) {
  start();
  Fd client = raw_connect(path_);
  ASSERT_TRUE(send_all(client.get(), "{\"op\":"));
  // The wait below is the deadline in milliseconds plus 3000 ms of slack.
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(kRequestDeadline).count();
  ASSERT_TRUE(readable_within(client.get(), static_cast<int>(limit) + 3000));
  EXPECT_EQ(read_line(client.get()),
            "{\"error\":\"bad request\",\"kind\":\"bad_input\",\"ok\":false}\n");
  // The drain after the reply ends by itself too: the end of the stream follows.
  ASSERT_TRUE(readable_within(client.get(), 3000));
  char c = 0;
  // A read of 0 bytes shows the server closed its end.
  EXPECT_EQ(::read(client.get(), &c, 1), 0);
}

TEST_F(LinuxServicePipe, SocketFileIsCreatedSafely) {
  const std::string target = dir_ + "/target";
  // The content and mode 0600 act as witnesses that listen neither followed the symlink nor
  // changed its target.
  std::ofstream(target) << "keep";
  ::chmod(target.c_str(), 0600);

  // A planted symlink and a plain file are left alone.
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_FALSE(pipe_->listen().ok());
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::unlink(path_.c_str());
  // Puts a regular file at the socket path, which listen must also refuse and leave in place.
  ASSERT_EQ(::rename(target.c_str(), path_.c_str()), 0);
  EXPECT_FALSE(pipe_->listen().ok());
  ::unlink(path_.c_str());

  // A socket left by a server that died is replaced.
  {
    // Bound but never listening, and closed at the end of the scope, leaving a socket file with no
    // server behind it.
    Fd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  // Whatever the umask, and without changing it for the rest of the process.
  const mode_t before = ::umask(077);
  start();
  EXPECT_EQ(::umask(before), 077u);
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "local users must be able to connect";
  EXPECT_TRUE(service_call(*pipe_, Json{{"op", "ping"}}).has_value());

  // A live one is not taken over.
  auto second = pipe_->listen();
  EXPECT_FALSE(second.ok());
  EXPECT_TRUE(service_call(*pipe_, Json{{"op", "ping"}}).has_value());
}

}  // namespace
}  // namespace trelk
