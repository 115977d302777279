// The Win32 child-program runner for real under Wine, with TkArgs.exe as child.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/win32/child_win32.hpp"
#include "platform/win32/wide_win32.hpp"
#include "windows/child_win32.hpp"

namespace trelk {
namespace {

using namespace std::chrono_literals;

std::string args_exe() {
  return from_wide(test::host_path(TRELK_ARGS_EXE));
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') parts.push_back(text.substr(start, i - start)), start = i + 1;
  }
  return parts;
}

TEST(ChildWin32, EveryArgumentArrivesByteForByte) {
  // One child for all of them (starting programs under Wine is slow); each is
  // followed by a plain word so that a quote running over shows at once.
  const std::vector<std::string> args = {
      "say \"hi\"",
      "C:\\folder\\",
      "a\\\\\"b",
      "it\xE2\x80\x99s",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80",
      "",
      "a\tb",
      "\"",
      "\\",
  };
  std::vector<std::string> sent = {"echo"}, want;
  for (const auto& a : args) {
    sent.insert(sent.end(), {a, "next"});
    want.insert(want.end(), {a, "next"});
  }
  ChildRun run = make_win32_child()->run(args_exe(), sent);
  ASSERT_TRUE(run.started) << run.start_error;
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(split_nul(run.out), want);
}

TEST(ChildWin32, BothPipesFullDoNotHang) {
  auto child = make_win32_child();
  auto start = std::chrono::steady_clock::now();
  ChildRun run = child->run(args_exe(), {"flood", "1048576"}, 60s);
  ASSERT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, std::string(1048576, 'o'));
  EXPECT_EQ(run.err, std::string(1048576, 'e'));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
}

TEST(ChildWin32, ExitCodeTimeOutAndMissingProgram) {
  auto child = make_win32_child();
  EXPECT_EQ(child->run(args_exe(), {"exit", "7"}).exit_code, 7);

  ChildRun slow = child->run(args_exe(), {"sleep"}, 300ms);
  EXPECT_TRUE(slow.started);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);

  ChildRun missing = child->run("C:\\nowhere\\absent.exe", {});
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.start_error, 0u);
  // A bare name is not looked up on the search path.
  EXPECT_FALSE(child->run("cmd.exe", {"/c", "echo"}).started);
}

TEST(ChildWin32, SystemProgramIsUnderTheSystemFolder) {
  auto path = make_win32_child()->system_program("WindowsPowerShell\\v1.0\\powershell.exe");
  ASSERT_TRUE(path);
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  EXPECT_EQ(*path,
            from_wide(std::wstring(folder, n)) + "\\WindowsPowerShell\\v1.0\\powershell.exe");
}

}  // namespace
}  // namespace trelk
