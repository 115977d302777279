// The service pipe over a real Unix socket: the protocol's edge cases, the client
// check, concurrency, a busy socket and safe creation of the socket file.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/app.hpp"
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

bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

class LinuxServicePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/svc.sock";
    pipe_ = std::make_unique<LinuxPipe>(path_);
    ops_ = not_built_ops();
    ops_.tunnel_add = [this](const std::vector<std::string>& ips) {
      record("tunnel_add " + std::to_string(ips.size()));
      return OpResult(Json{{"added", ips}});
    };
    ops_.nic_restore = [this](const Json&) {
      record("nic_restore");
      return OpResult(Json::object());
    };
    context_ = std::make_unique<ServiceContext>(ServiceContext{*pipe_, shell_, ops_});
  }
  void TearDown() override {
    server_.reset();
    ::unlink(path_.c_str());
    std::system(("rm -rf " + dir_).c_str());
  }
  void start() {
    auto listener = pipe_->listen();
    ASSERT_TRUE(listener.ok()) << listener.error();
    server_ = std::make_unique<PipeServer>(std::move(listener).value(), *context_);
  }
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
  const std::string oversize = "{\"op\":\"ping\",\"pad\":\"" + std::string(70000, 'a');
  struct Row {
    const char* name;
    std::string request;
    const char* reply;
    const char* call;
  };
  const Row rows[] = {
      {"ping", "{\"op\":\"ping\"}\n", R"({"ok":true,"version":"0.1.0"})", nullptr},
      {"op in capitals", "{\"op\":\"Ping\"}\n", R"({"error":"unknown op","ok":false})", nullptr},
      {"array", "[\"ping\"]\n", R"({"error":"unknown op","ok":false})", nullptr},
      {"truncated", "{\"op\":\"ping\"\n", R"({"error":"bad request","ok":false})", nullptr},
      {"longer than 65,536 bytes", oversize, R"({"error":"bad request","ok":false})", nullptr},
      {"tunnel_add with ips a string", "{\"ips\":\"10.0.0.1\",\"op\":\"tunnel_add\"}\n",
       R"({"added":[],"ok":true})", "tunnel_add 0"},
      {"nic_restore without snapshot", "{\"op\":\"nic_restore\"}\n",
       R"({"error":"bad snapshot","ok":false})", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    calls_.clear();
    Fd client = raw_connect(path_);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(send_all(client.get(), row.request));
    EXPECT_EQ(read_line(client.get()), std::string(row.reply) + "\n");
    client.reset();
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
  EXPECT_FALSE(readable_within(first.get(), 300)) << "answered before the request ended";

  // A second client is served at once on a fresh connection.
  auto second = service_call(*pipe_, Json{{"op", "ping"}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*second)["version"], "0.1.0");

  // Closing its end completes the first request.
  ::shutdown(first.get(), SHUT_WR);
  EXPECT_EQ(read_line(first.get()), "{\"ok\":true,\"version\":\"0.1.0\"}\n");
}

TEST_F(LinuxServicePipe, RefusesOtherExecutables) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  start();
  std::string out = test::run({"/usr/bin/python3", "-c",
                               "import socket,sys\n"
                               "s=socket.socket(socket.AF_UNIX)\n"
                               "s.connect(sys.argv[1])\n"
                               "s.sendall(b'{\"op\":\"ping\"}\\n')\n"
                               "sys.stdout.write(s.makefile('rb').readline().decode())\n",
                               path_});
  EXPECT_EQ(out, "{\"error\":\"untrusted client\",\"ok\":false}\n");
  EXPECT_TRUE(calls().empty());
}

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
  ASSERT_EQ(::listen(listener.get(), 0), 0);
  std::vector<Connected> queued;
  for (int i = 0; i < 8; ++i) {
    auto link = pipe_->connect();
    if (link.status == ConnectStatus::Busy) break;
    ASSERT_EQ(link.status, ConnectStatus::Connected);
    queued.push_back(std::move(link));
  }
  ASSERT_EQ(pipe_->connect().status, ConnectStatus::Busy);
  EXPECT_FALSE(service_call(*pipe_, Json{{"op", "ping"}}).has_value());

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

TEST_F(LinuxServicePipe, SocketFileIsCreatedSafely) {
  const std::string target = dir_ + "/target";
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
  ASSERT_EQ(::rename(target.c_str(), path_.c_str()), 0);
  EXPECT_FALSE(pipe_->listen().ok());
  ::unlink(path_.c_str());

  // A socket left by a server that died is replaced.
  {
    Fd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  start();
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
