/*
 * Declares the Windows implementation of ProcessPort; every member overrides the port, and the
 * ones that take a pid open that process on each call rather than keeping handles.
 */
#pragma once
#include "platform/process_port.hpp"

namespace trelk {

// Toolhelp, the process query calls and ntdll's whole-process suspend/resume.
class Win32Processes final : public ProcessPort {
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
  // Returns null when the file cannot be opened or locked; the lock lasts as long as the returned
  // object.
  std::unique_ptr<FileLock> lock_file(const std::filesystem::path& path) override;
  std::optional<std::uint32_t> priority_class(std::uint32_t pid) override;
  bool set_priority_class(std::uint32_t pid, std::uint32_t cls) override;
};

}  // namespace trelk
