#pragma once
// The machine's processes: one snapshot of who runs, the counters of one process,
// machine-wide CPU times and memory, and the three things the program does to a
// process (suspend, resume, terminate). Shaped after the Windows calls; the Linux
// adapter reads /proc and signals.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trelk {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string exe;  // executable file name, lower-cased (full Unicode), UTF-8
};

// The counters of one process. A counter the OS would not give is absent; the
// others still count.
struct ProcessCounters {
  std::optional<std::uint64_t> cpu_time;     // kernel + user time, 100-ns units
  std::optional<std::uint64_t> io_bytes;     // bytes read + written
  std::optional<std::uint64_t> working_set;  // bytes
};

// Machine-wide times since boot, 100-ns units, summed over all logical processors.
// `kernel` includes `idle`, as GetSystemTimes reports it.
struct MachineTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

struct MemoryStatus {
  std::uint64_t total = 0;      // physical memory, bytes
  std::uint64_t available = 0;  // bytes
};

enum class ProcessActionResult {
  Done,
  CannotOpen,  // no access (elevated, protected, another user's) or already gone
  Failed,      // opened, but the call itself failed
};

// Held while it exists; see ProcessPort::lock_file.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

class ProcessPort {
 public:
  virtual ~ProcessPort() = default;

  // Every running process, in the OS's enumeration order; nothing when the
  // snapshot cannot be taken. Any thread; each call is a fresh snapshot.
  // Windows: toolhelp, szExeFile. Linux: /proc; the name is the basename of
  // /proc/PID/exe, or of argv[0] for Wine's loaders and unreadable links (Wine
  // puts the Windows path there), or `comm` as the last resort.
  virtual std::optional<std::vector<ProcessEntry>> snapshot() = 0;

  // The counters of one process; nothing when it cannot be opened (then it is
  // left out of every report). Any thread.
  // Windows: OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION), GetProcessTimes,
  // GetProcessIoCounters, GetProcessMemoryInfo. Linux: /proc/PID/stat (utime +
  // stime, rss) and /proc/PID/io (read_bytes + write_bytes, readable only for
  // one's own processes unless root).
  virtual std::optional<ProcessCounters> counters(std::uint32_t pid) = 0;

  // Windows: GetSystemTimes. Linux: the first line of /proc/stat; iowait counts
  // as idle. Nothing when the call fails.
  virtual std::optional<MachineTimes> machine_times() = 0;

  // Windows: GlobalMemoryStatusEx. Linux: /proc/meminfo MemTotal, MemAvailable.
  virtual std::optional<MemoryStatus> memory() = 0;

  // Number of logical processors; 0 when unknown.
  virtual unsigned logical_processors() = 0;

  virtual std::uint32_t current_pid() = 0;

  // A monotonic clock (the fake one is set by tests).
  virtual std::chrono::steady_clock::time_point now() = 0;

  // Freeze every thread of the process. Repeat-safe on Linux (SIGSTOP again does
  // nothing); on Windows each call adds one to the suspend count.
  // Windows: OpenProcess(PROCESS_SUSPEND_RESUME) + ntdll NtSuspendProcess, looked
  // up at run time (missing = Failed). Linux: SIGSTOP.
  // Ids 0 to 4 are never touched on either system: CannotOpen.
  virtual ProcessActionResult suspend(std::uint32_t pid) = 0;

  // The inverse: NtResumeProcess / SIGCONT. Resuming a running process is harmless.
  virtual ProcessActionResult resume(std::uint32_t pid) = 0;

  // Ends the process. Windows: OpenProcess(PROCESS_TERMINATE) +
  // TerminateProcess(code 1). Linux: SIGKILL (a stopped process dies too).
  virtual ProcessActionResult terminate(std::uint32_t pid) = 0;

  // An exclusive advisory lock on the file at `path` (created when missing, never
  // deleted), held until the object is destroyed; waits for other holders, other
  // processes included. Nothing when it could not be taken (the caller goes on
  // without). Linux: flock. Windows: LockFileEx. The default (fakes) never locks.
  virtual std::unique_ptr<FileLock> lock_file(const std::filesystem::path& path) {
    (void)path;
    return nullptr;
  }
  // The Windows priority class (64 idle, 16384 below normal, 32 normal, 32768 above
  // normal, 128 high, 256 real time); nothing when the process cannot be opened.
  // Windows: GetPriorityClass. Linux: the nice value of the main thread, taken as
  // the nearest class (19, 10, 0, -5, -10, -20).
  virtual std::optional<std::uint32_t> priority_class(std::uint32_t pid) = 0;
  // Windows: SetPriorityClass. Linux: that nice value on every thread of
  // /proc/PID/task (nice is per thread); without root nothing is raised, as on
  // Windows without rights.
  virtual bool set_priority_class(std::uint32_t pid, std::uint32_t cls) = 0;
};

}  // namespace trelk
