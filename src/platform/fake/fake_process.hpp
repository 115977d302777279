#pragma once
// A scripted process table and a clock that only moves when told.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_port.hpp"

namespace trelk {

struct FakeProcess {
  std::uint32_t pid = 0;
  std::string exe;
  ProcessCounters counters;
  bool openable = true;  // false: counters() and every action fail to open it
  std::uint32_t parent = 0;
  std::uint32_t priority = 32;  // Windows priority class
};

class FakeProcesses final : public ProcessPort {
 public:
  // Scripting; tests change these between calls (not while a call runs).
  std::vector<FakeProcess> table;
  bool snapshot_fails = false;
  std::optional<MachineTimes> times = MachineTimes{};
  std::optional<MemoryStatus> mem = MemoryStatus{};
  unsigned cpus = 4;
  std::uint32_t self = 1000;
  std::chrono::steady_clock::time_point clock{};
  std::map<std::uint32_t, ProcessActionResult> action_results;  // default Done

  void advance(std::chrono::nanoseconds d) { clock += d; }
  FakeProcess& add(std::uint32_t pid, std::string exe);
  FakeProcess* find(std::uint32_t pid);

  // How many suspensions a process holds (Windows counts them), and what was done
  // to which process: "suspend 42", "resume 42", "terminate 42".
  int suspend_count(std::uint32_t pid) const;
  std::vector<std::string> transcript() const;

  std::optional<std::vector<ProcessEntry>> snapshot() override;
  std::optional<ProcessCounters> counters(std::uint32_t pid) override;
  std::optional<MachineTimes> machine_times() override { return times; }
  std::optional<MemoryStatus> memory() override { return mem; }
  unsigned logical_processors() override { return cpus; }
  std::uint32_t current_pid() override { return self; }
  std::chrono::steady_clock::time_point now() override { return clock; }
  ProcessActionResult suspend(std::uint32_t pid) override;
  ProcessActionResult resume(std::uint32_t pid) override;
  ProcessActionResult terminate(std::uint32_t pid) override;
  // Recorded as "priority 42 128".
  std::optional<std::uint32_t> priority_class(std::uint32_t pid) override;
  bool set_priority_class(std::uint32_t pid, std::uint32_t cls) override;

 private:
  ProcessActionResult act(const char* what, std::uint32_t pid);
  mutable std::mutex mutex_;
  std::map<std::uint32_t, int> suspended_;
  std::vector<std::string> transcript_;
};

}  // namespace trelk
