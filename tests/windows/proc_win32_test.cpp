// The Win32 process adapter for real: a child that counts, listed, suspended,
// resumed and ended through the commands.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "platform/win32/process_win32.hpp"
#include "platform/win32/wide_win32.hpp"

namespace trelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Calls pred every 5 ms until it holds, and returns false once the limit has passed without it, so
// a condition that never comes true fails the test instead of hanging it.
template <typename Pred>
bool poll_until(Pred pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The build hands over a Unix path; Wine maps the Unix root to drive Z:.
std::wstring windows_path(std::string path) {
  // For example "/tmp/b/TkCounter.exe" becomes Z:\tmp\b\TkCounter.exe; a path that already starts
  // with a drive letter only has its slashes turned.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return to_wide(path);
}

// TkCounter.exe with its counter in shared memory; ended when the test ends.
class Counter {
 public:
  explicit Counter(std::wstring exe = windows_path(TRELK_COUNTER_EXE)) {
    // The serial is shared by all Counters, so each child gets its own mapping name even when one
    // test starts two of them.
    static std::atomic<int> serial{0};
    std::string name = "Local\\tk-counter-" + std::to_string(GetCurrentProcessId()) + "-" +
                       std::to_string(serial++);
    mapping_ = ScopedHandle(
        CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8, name.c_str()));
    if (!mapping_.valid()) {
      why_ = "CreateFileMapping: " + std::to_string(GetLastError());
      return;
    }
    // Mapped read-only, since the test only watches the value. On failure value_ stays null, which
    // keeps started() false.
    value_ = static_cast<volatile LONG64*>(MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, 8));
    if (!value_) why_ = "MapViewOfFile: " + std::to_string(GetLastError());
    // The executable path is quoted so a path with spaces stays one argument; the mapping name is
    // the only argument after it.
    std::wstring line = L"\"" + exe + L"\" " + to_wide(name);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &si, &pi)) {
      process_ = ScopedHandle(pi.hProcess);
      // Only the process handle is kept; nothing waits on the main thread, so its handle is closed
      // at once.
      CloseHandle(pi.hThread);
      pid_ = pi.dwProcessId;
    } else {
      why_ = "CreateProcess: " + std::to_string(GetLastError());
    }
  }
  ~Counter() {
    // A zero-time wait that times out means the child still runs; it is then ended with code 9 and
    // waited for, so it has exited before the fixture removes the directory its copied executable
    // lives in.
    if (process_.valid() && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_.get(), 9);
      WaitForSingleObject(process_.get(), 5000);
    }
    if (value_) UnmapViewOfFile(const_cast<LONG64*>(value_));
  }
  bool started() const { return value_ && process_.valid(); }
  // Why the child is missing, for the failure message.
  const std::string& why() const { return why_; }
  std::uint32_t pid() const { return pid_; }
  HANDLE process() const { return process_.get(); }
  // Read through the volatile pointer so each poll fetches the child's latest write. Only valid
  // when started() is true.
  LONG64 value() const { return *value_; }

 private:
  ScopedHandle mapping_;
  ScopedHandle process_;
  volatile LONG64* value_ = nullptr;
  std::uint32_t pid_ = 0;
  std::string why_;
};

class ProcWin32 : public ::testing::Test {
 protected:
  // platform is declared before app, so it is built first and app can take it.
  ProcWin32() : platform(make_platform()), app(platform, pool) {
    dir = fs::temp_directory_path() / ("trelk-proc-" + std::to_string(GetCurrentProcessId()));
    file = dir / "suspended.json";
    install_commands(app);
    // recover_paused reads the per-process file that the pause tests check for; the destructor
    // removes the whole directory.
    recover_paused(*platform.process, app.proc, file);
  }
  ~ProcWin32() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string call(const char* name, std::uint32_t pid) {
    // Waits for the command's result; an empty string means success and anything else is the error
    // text, so tests compare against "" or a known text.
    auto r = app.dispatcher.invoke_and_wait(name, Json{{"pid", pid}});
    return r ? "" : r.error();
  }

  Platform platform;
  WorkerPool pool;
  App app;
  fs::path dir, file;
};

TEST_F(ProcWin32, ListsProcessesWithLowerCaseNamesAndCounters) {
  Counter child;
  ASSERT_TRUE(child.started()) << child.why();
  // A counter above zero shows the child is running and has opened the mapping.
  ASSERT_TRUE(poll_until([&] { return child.value() > 0; }));
  auto snapshot = platform.process->snapshot();
  ASSERT_TRUE(snapshot);
  bool found = false;
  for (const auto& p : *snapshot) {
    if (p.pid != child.pid()) continue;
    found = true;
    EXPECT_EQ(p.exe, "tkcounter.exe");
    EXPECT_EQ(p.parent, GetCurrentProcessId());
  }
  EXPECT_TRUE(found);

  // A name outside ASCII goes through the same lower-casing as on Windows.
  fs::create_directories(dir);
  // A mixed-case Cyrillic name checks that lower-casing reaches beyond ASCII: ТкСчётчик.EXE must
  // be listed as тксчётчик.exe.
  auto copy = dir / L"ТкСчётчик.EXE";
  fs::copy_file(fs::path(windows_path(TRELK_COUNTER_EXE)), copy);
  Counter cyrillic(copy.wstring());
  ASSERT_TRUE(cyrillic.started()) << cyrillic.why();
  snapshot = platform.process->snapshot();
  ASSERT_TRUE(snapshot);
  std::string cyrillic_name;
  for (const auto& p : *snapshot) {
    if (p.pid == cyrillic.pid()) cyrillic_name = p.exe;
  }
  EXPECT_EQ(cyrillic_name, "тксчётчик.exe");

  auto counters = platform.process->counters(child.pid());
  ASSERT_TRUE(counters);
  EXPECT_TRUE(counters->cpu_time.has_value());
  EXPECT_TRUE(counters->io_bytes.has_value());
  EXPECT_GT(counters->working_set.value_or(0), 0u);
  auto times = platform.process->machine_times();
  ASSERT_TRUE(times);
  // System kernel time from Windows includes idle time, so it cannot be less than idle.
  EXPECT_GE(times->kernel, times->idle);
  auto memory = platform.process->memory();
  ASSERT_TRUE(memory);
  EXPECT_GT(memory->total, 0u);
  EXPECT_GE(platform.process->logical_processors(), 1u);
  EXPECT_EQ(platform.process->current_pid(), GetCurrentProcessId());
  EXPECT_FALSE(platform.process->counters(0x7FFFFFF0));
}

TEST_F(ProcWin32, PauseStopsTheCounterAndResumeRestartsIt) {
  Counter child;
  ASSERT_TRUE(child.started()) << child.why();
  ASSERT_TRUE(poll_until([&] { return child.value() > 0; }));

  ASSERT_EQ(call("sys_pause", child.pid()), "");
  EXPECT_TRUE(fs::exists(file));
  // The pause may land while an increment is under way; waiting first keeps that increment out of
  // the comparison.
  std::this_thread::sleep_for(100ms);  // let an increment already under way land
  LONG64 frozen = child.value();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(child.value(), frozen);

  ASSERT_EQ(call("sys_resume", child.pid()), "");
  EXPECT_TRUE(poll_until([&] { return child.value() > frozen; }));
  // After the resume the state file no longer exists, as no pause is on record.
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ProcWin32, CloseEndsAPausedProcessWithCodeOne) {
  Counter child;
  ASSERT_TRUE(child.started()) << child.why();
  // The process is paused first, so this checks that sys_close still ends a suspended process.
  ASSERT_EQ(call("sys_pause", child.pid()), "");
  ASSERT_EQ(call("sys_close", child.pid()), "");
  ASSERT_EQ(WaitForSingleObject(child.process(), 5000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(child.process(), &code);
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ProcWin32, ReservedAndMissingIdsCannotBeOpened) {
  // 0 and 4 are the ids of the Idle and System processes, which cannot be opened; 0x7FFFFFF0 names
  // no process.
  for (std::uint32_t pid : {0u, 4u, 0x7FFFFFF0u}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(platform.process->resume(pid), ProcessActionResult::CannotOpen);
  }
  // Through the command layer, the same failure comes back as the kNoAccess text.
  EXPECT_EQ(call("sys_resume", 0x7FFFFFF0), kNoAccess);
}

}  // namespace
}  // namespace trelk
