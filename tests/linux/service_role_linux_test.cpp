// The service roles of the real executable: --service-debug and --service answer
// --service-ping from the same build, also once an update has replaced the file;
// a copy elsewhere is refused; SIGTERM stops the service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "linux/child_linux.hpp"

namespace trelk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPingOk = "ping: Some({\"ok\":true,\"version\":\"0.1.0\"})\n";

class ServiceRole : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/trelk-role-XXXXXX";
    ASSERT_TRUE(::mkdtemp(templ));
    dir_ = templ;
    env_ = {"TRELK_SVC_SOCKET=" + dir_ + "/svc.sock"};
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string probe(const std::string& exe = TRELK_EXE) {
    return test::run({exe, "--service-ping"}, env_);
  }
  bool answers() {
    return test::eventually([&] { return probe().rfind(kPingOk, 0) == 0; });
  }

  std::string dir_;
  std::vector<std::string> env_;
};

TEST_F(ServiceRole, ProbeWithoutAServicePrintsNone) {
  EXPECT_EQ(probe(), "ping: None\ncounters: None\n");
}

TEST_F(ServiceRole, ForegroundServerAnswersTheProbeOfTheSameBuildOnly) {
  auto server = test::spawn({TRELK_EXE, "--service-debug"}, env_, false);
  ASSERT_TRUE(answers());
  // The network monitor answers: its totals as root, the rights text otherwise.
  std::string counters = geteuid() == 0 ? "counters: Some({\"counters\":{"
                                        : "counters: Some({\"error\":\"Служба trelk не запущена";
  EXPECT_EQ(probe().rfind(std::string(kPingOk) + counters, 0), 0u) << probe();

  // The same file copied to another folder is another executable.
  fs::create_directory(dir_ + "/copy");
  const std::string copy = dir_ + "/copy/trelk";
  fs::copy_file(TRELK_EXE, copy);
  EXPECT_EQ(
      probe(copy),
      "ping: Some({\"error\":\"untrusted client\",\"kind\":\"not_permitted\",\"ok\":false})\n"
      "counters: Some({\"error\":\"untrusted client\",\"kind\":\"not_permitted\",\"ok\":false})\n");
}

// An update renames a new file over the running service's executable: the desktop
// started from the new file at that path is still admitted, another path is not.
TEST_F(ServiceRole, ServiceAdmitsTheNewFileRenamedOverItsExecutable) {
  // The client in turn checks a server not run by root by its image, which after
  // the rename no longer reads as a path the client can match.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service";
  fs::create_directory(dir_ + "/app");
  const std::string exe = dir_ + "/app/trelk";
  fs::copy_file(TRELK_EXE, exe);
  auto server = test::spawn({exe, "--service-debug"}, env_, false);
  ASSERT_TRUE(test::eventually([&] { return probe(exe).rfind(kPingOk, 0) == 0; }));

  fs::copy_file(TRELK_EXE, exe + ".new");
  fs::rename(exe + ".new", exe);
  EXPECT_EQ(probe(exe).rfind(kPingOk, 0), 0u) << probe(exe);
  EXPECT_EQ(probe(TRELK_EXE).rfind("ping: Some({\"error\":\"untrusted client\"", 0), 0u)
      << probe(TRELK_EXE);
}

TEST_F(ServiceRole, ServiceStopsOnSigterm) {
  auto service = test::spawn({TRELK_EXE, "--service"}, env_, false);
  ASSERT_TRUE(answers());
  ::kill(service.pid, SIGTERM);
  int status = service.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ServiceRole, ForegroundServerEndsWhenTheSocketIsTaken) {
  fs::create_directory(dir_ + "/svc.sock");
  auto server = test::spawn({TRELK_EXE, "--service-debug"}, env_, false);
  int status = server.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace trelk
