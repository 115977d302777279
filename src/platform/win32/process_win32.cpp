/*
 * Implements the process port on Windows. A Toolhelp snapshot lists every process with its parent
 * and a lowercased image name. Calls about one process open a handle with just the right they
 * need, and ScopedHandle closes it on every return. Suspend and resume use ntdll exports that are
 * looked up once per call site. lock_file hands back an object that owns the file handle and
 * releases the lock when it is destroyed.
 */
#include "platform/win32/process_win32.hpp"

#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <cwchar>

#include "platform/win32/wide_win32.hpp"
#include "sys/text.hpp"

namespace trelk {

namespace {

// Joins the two 32-bit halves of a FILETIME into one count of 100-nanosecond units; high 1 and low
// 5 give 0x100000005.
std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// One character through LCMapStringEx (invariant locale): UTF-16 in, UTF-16 out;
// a mapping that changes the length is not a simple one and is not taken.
char32_t map_one(char32_t c, DWORD flags) {
  wchar_t in[2];
  int len = 1;
  // Code points above the BMP go in as a surrogate pair: 0x1F600 minus 0x10000 is 0xF600, which
  // gives 0xD83D and 0xDE00.
  if (c >= 0x10000) {
    in[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    len = 2;
  } else {
    in[0] = static_cast<wchar_t>(c);
  }
  wchar_t out[4];
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, flags, in, len, out, 4, nullptr, nullptr, 0);
  // A failed call returns 0, which also differs from len, so the character then comes back
  // unchanged.
  if (n != len) return c;
  if (len == 1) return out[0];
  // Rebuilds the code point from the pair: (0xD83D - 0xD800) << 10 is 0xF400, plus 0x200 and
  // 0x10000 gives 0x1F600 again.
  return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
}

char32_t lower_one(char32_t c) {
  return map_one(c, LCMAP_LOWERCASE);
}
char32_t upper_one(char32_t c) {
  return map_one(c, LCMAP_UPPERCASE);
}
// Passed to lower_full so that process names are lowercased one code point at a time through the
// invariant locale.
const CaseMap kCaseMap{lower_one, upper_one};

// ntdll's whole-process suspend and resume: exported since Windows XP but not
// declared in the SDK, so they are looked up once; a missing one fails the call.
using NtProcessCall = LONG(NTAPI*)(HANDLE);

NtProcessCall ntdll_call(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return nullptr;
  // Through void(*)(), the generic function pointer type, so that GCC accepts the cast.
  return reinterpret_cast<NtProcessCall>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, name)));
}

ProcessActionResult nt_call(std::uint32_t pid, NtProcessCall call) {
  // Process ids below 5 are refused as CannotOpen before any handle is opened.
  if (pid < 5) return ProcessActionResult::CannotOpen;
  ScopedHandle process(OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, pid));
  if (!process.valid()) return ProcessActionResult::CannotOpen;
  // Checked after the open, so a process that cannot be opened reports CannotOpen even when the
  // export is missing; a negative NTSTATUS counts as Failed.
  if (!call) return ProcessActionResult::Failed;
  return call(process.get()) < 0 ? ProcessActionResult::Failed : ProcessActionResult::Done;
}

}  // namespace

std::optional<std::vector<ProcessEntry>> Win32Processes::snapshot() {
  ScopedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return std::nullopt;
  std::vector<ProcessEntry> out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap.get(), &entry); more;
       more = Process32NextW(snap.get(), &entry)) {
    // szExeFile is MAX_PATH units; wcsnlen keeps a name without its NUL in bounds.
    std::size_t len = wcsnlen(entry.szExeFile, MAX_PATH);
    std::u16string name(entry.szExeFile, entry.szExeFile + len);
    out.push_back({static_cast<std::uint32_t>(entry.th32ProcessID),
                   static_cast<std::uint32_t>(entry.th32ParentProcessID),
                   lower_full(utf16_to_utf8_lossy(name), kCaseMap)});
    // dwSize is set again after each entry so that every Process32NextW call sees the structure's
    // size.
    entry.dwSize = sizeof entry;
  }
  return out;
}

std::optional<ProcessCounters> Win32Processes::counters(std::uint32_t pid) {
  ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  // Each counter is filled only when its own query succeeds, and the rest keep the values
  // ProcessCounters is built with; only a failed open gives nullopt.
  ProcessCounters out;
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) {
    out.cpu_time = ticks(kernel) + ticks(user);
  }
  IO_COUNTERS io{};
  if (GetProcessIoCounters(process.get(), &io)) {
    out.io_bytes = io.ReadTransferCount + io.WriteTransferCount;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;  // 72 bytes: the basic layout, readable with limited rights
  if (GetProcessMemoryInfo(process.get(), &memory, sizeof memory)) {
    out.working_set = memory.WorkingSetSize;
  }
  return out;
}

std::optional<MachineTimes> Win32Processes::machine_times() {
  FILETIME idle, kernel, user;
  if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  return MachineTimes{ticks(idle), ticks(kernel), ticks(user)};
}

std::optional<MemoryStatus> Win32Processes::memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
  return MemoryStatus{status.ullTotalPhys, status.ullAvailPhys};
}

unsigned Win32Processes::logical_processors() {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors;
}

std::uint32_t Win32Processes::current_pid() {
  return GetCurrentProcessId();
}

std::chrono::steady_clock::time_point Win32Processes::now() {
  return std::chrono::steady_clock::now();
}

ProcessActionResult Win32Processes::suspend(std::uint32_t pid) {
  // Looked up only on the first call, with thread-safe static initialisation; a missing export
  // stays null, and every later call then reports Failed once the process opens.
  static const NtProcessCall call = ntdll_call("NtSuspendProcess");
  return nt_call(pid, call);
}

ProcessActionResult Win32Processes::resume(std::uint32_t pid) {
  static const NtProcessCall call = ntdll_call("NtResumeProcess");
  return nt_call(pid, call);
}

ProcessActionResult Win32Processes::terminate(std::uint32_t pid) {
  // Uses the same pid floor as suspend and resume; the process is ended with exit code 1.
  if (pid < 5) return ProcessActionResult::CannotOpen;
  ScopedHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!process.valid()) return ProcessActionResult::CannotOpen;
  return TerminateProcess(process.get(), 1) ? ProcessActionResult::Done
                                            : ProcessActionResult::Failed;
}

namespace {

// Owns the handle of the locked file; the destructor unlocks the range lock_file took, and file_
// closes the handle after the body has run.
class Win32FileLock final : public FileLock {
 public:
  explicit Win32FileLock(ScopedHandle file) : file_(std::move(file)) {}
  ~Win32FileLock() override {
    OVERLAPPED whole{};
    UnlockFileEx(file_.get(), 0, MAXDWORD, MAXDWORD, &whole);
  }

 private:
  ScopedHandle file_;
};

}  // namespace

std::unique_ptr<FileLock> Win32Processes::lock_file(const std::filesystem::path& path) {
  // OPEN_ALWAYS creates the file when it is absent; the broad share flags let others open it, so
  // only the byte-range lock keeps them out.
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return nullptr;
  OVERLAPPED whole{};
  // Without LOCKFILE_FAIL_IMMEDIATELY this waits until the exclusive lock on the MAXDWORD:MAXDWORD
  // range from offset 0 is granted.
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    return nullptr;
  }
  return std::make_unique<Win32FileLock>(std::move(file));
}

std::optional<std::uint32_t> Win32Processes::priority_class(std::uint32_t pid) {
  ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  DWORD cls = GetPriorityClass(process.get());
  // GetPriorityClass reports failure as 0, which maps to nullopt just like a failed open.
  if (cls == 0) return std::nullopt;
  return cls;
}

bool Win32Processes::set_priority_class(std::uint32_t pid, std::uint32_t cls) {
  ScopedHandle process(OpenProcess(PROCESS_SET_INFORMATION, FALSE, pid));
  // Short-circuits, so SetPriorityClass runs only with a valid handle; cls is passed on as given.
  return process.valid() && SetPriorityClass(process.get(), cls);
}

}  // namespace trelk
