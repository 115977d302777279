#pragma once
#include <string>
#include <string_view>

#include "platform/process_port.hpp"

namespace trelk {

// /proc and signals.
class LinuxProcesses final : public ProcessPort {
 public:
  std::optional<std::vector<ProcessEntry>> snapshot() override;
  std::optional<ProcessCounters> counters(std::uint32_t pid) override;
  std::optional<MachineTimes> machine_times() override;
  std::optional<MemoryStatus> memory() override;
  unsigned logical_processors() override;
  std::uint32_t current_pid() override;
  std::chrono::steady_clock::time_point now() override;
  ProcessActionResult suspend(std::uint32_t pid) override;
  ProcessActionResult resume(std::uint32_t pid) override;
  ProcessActionResult terminate(std::uint32_t pid) override;
  std::unique_ptr<FileLock> lock_file(const std::filesystem::path& path) override;
  std::optional<std::uint32_t> priority_class(std::uint32_t pid) override;
  bool set_priority_class(std::uint32_t pid, std::uint32_t cls) override;
};

// The executable name of one process, before lower-casing. `exe_link` is the
// target of /proc/PID/exe (empty when unreadable), `argv0` the first string of
// /proc/PID/cmdline, `comm` the kernel's name (cut at 15 bytes).
// - The link's file name when it can be read, unless it is one of Wine's loaders:
//   Wine keeps the Windows path in argv[0] ("C:\games\cs2.exe"), so a Proton
//   game is named "cs2.exe" as on Windows.
// - Otherwise argv[0]'s file name (split at '/' and '\'), for a Wine loader
//   always, else only when `comm` is a prefix of it (a process may rewrite argv).
// - Otherwise `comm` (kernel threads).
std::string choose_exe_name(std::string_view exe_link, std::string_view argv0,
                            std::string_view comm);

}  // namespace trelk
