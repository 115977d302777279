// The Linux child-program runner with real children.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/linux/child_linux.hpp"

namespace trelk {
namespace {

using namespace std::chrono_literals;

// A shell is the child here, never the runner's way of starting one.
ChildRun sh(const std::string& script, std::vector<std::string> args = {},
            std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
  args.insert(args.begin(), {"-c", script, "sh"});
  return make_linux_child()->run("/bin/sh", args, timeout);
}

TEST(ChildLinux, ArgumentsArriveUnchanged) {
  std::vector<std::string> args = {
      "say \"hi\"", "C:\\folder\\", "it\xE2\x80\x99s", "\xD0\x9F\xD1\x80\xD0\xB8 $HOME;`id`", "",
      "*"};
  ChildRun run = sh("printf '%s\\0' \"$@\"", args);
  ASSERT_TRUE(run.started);
  std::string want;
  for (const auto& a : args) want += a + '\0';
  EXPECT_EQ(run.out, want);
  EXPECT_EQ(run.exit_code, 0);
}

TEST(ChildLinux, BothPipesFullDoNotHang) {
  ChildRun run =
      sh("head -c 1048576 /dev/zero | tr '\\0' o & head -c 1048576 /dev/zero | tr "
         "'\\0' e >&2; wait",
         {}, 30s);
  ASSERT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, std::string(1048576, 'o'));
  EXPECT_EQ(run.err, std::string(1048576, 'e'));
}

TEST(ChildLinux, ExitCodesAndStartFailures) {
  ChildRun seven = sh("echo out; echo err >&2; exit 7");
  EXPECT_EQ(seven.exit_code, 7);
  EXPECT_EQ(seven.out, "out\n");
  EXPECT_EQ(seven.err, "err\n");

  ChildRun missing = make_linux_child()->run("/nonexistent/program", {});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.start_error, static_cast<std::uint32_t>(ENOENT));
  // No search path: a bare name never starts, even one that exists in /bin.
  EXPECT_FALSE(make_linux_child()->run("sh", {"-c", "true"}).started);
  EXPECT_FALSE(make_linux_child()->system_program("WindowsPowerShell\\v1.0\\powershell.exe"));
}

TEST(ChildLinux, TimeOutKillsTheChildAndWhatItStarted) {
  auto start = std::chrono::steady_clock::now();
  // The grandchild holds the pipes open; only the process group kill ends it.
  ChildRun run = sh("echo started; sleep 30 & sleep 30", {}, 300ms);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.exit_code, -1);
  EXPECT_EQ(run.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ChildLinux, BackgroundGrandchildDoesNotHoldTheRunOpen) {
  auto start = std::chrono::steady_clock::now();
  ChildRun run = sh("sleep 5 & echo done");
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace trelk
