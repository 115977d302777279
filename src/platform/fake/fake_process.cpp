/*
 * Scripted process port: tests fill `table`, `action_results` and the plain fields, and the
 * overridden methods answer from them under one mutex. Suspend, resume, terminate and priority
 * changes are logged as text lines, and suspensions are counted per pid so a test can check that
 * each suspend was undone.
 */
#include "platform/fake/fake_process.hpp"

#include <algorithm>
#include <string_view>

namespace trelk {

// The entry starts openable with parent 0 and priority 32. The returned reference is only good
// until the table grows again.
FakeProcess& FakeProcesses::add(std::uint32_t pid, std::string exe) {
  table.push_back({pid, std::move(exe), {}, true, 0});
  return table.back();
}

FakeProcess* FakeProcesses::find(std::uint32_t pid) {
  auto it = std::find_if(table.begin(), table.end(), [pid](auto& p) { return p.pid == pid; });
  return it == table.end() ? nullptr : &*it;
}

int FakeProcesses::suspend_count(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  auto it = suspended_.find(pid);
  return it == suspended_.end() ? 0 : it->second;
}

std::vector<std::string> FakeProcesses::transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

std::optional<std::vector<ProcessEntry>> FakeProcesses::snapshot() {
  std::lock_guard lock(mutex_);
  if (snapshot_fails) return std::nullopt;
  std::vector<ProcessEntry> out;
  for (const auto& p : table) out.push_back({p.pid, p.parent, p.exe});
  return out;
}

std::optional<ProcessCounters> FakeProcesses::counters(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  for (const auto& p : table) {
    if (p.pid == pid) return p.openable ? std::optional(p.counters) : std::nullopt;
  }
  return std::nullopt;
}

// Logs the action before anything else, so scripted and refused calls show up in the transcript
// too. A scripted result for the pid wins and leaves the table and counts untouched. Otherwise
// pids below 5, unknown pids and unopenable entries give CannotOpen.
ProcessActionResult FakeProcesses::act(const char* what, std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  transcript_.push_back(std::string(what) + " " + std::to_string(pid));
  auto scripted = action_results.find(pid);
  if (scripted != action_results.end()) return scripted->second;
  auto it = std::find_if(table.begin(), table.end(), [pid](auto& p) { return p.pid == pid; });
  if (pid < 5 || it == table.end() || !it->openable) return ProcessActionResult::CannotOpen;
  std::string_view verb = what;
  if (verb == "suspend") ++suspended_[pid];
  // Resume never takes a count below zero, so an extra resume is logged but changes nothing.
  if (verb == "resume" && suspended_[pid] > 0) --suspended_[pid];
  // Terminate drops the entry and its suspension count, so later actions on that pid give
  // CannotOpen.
  if (verb == "terminate") {
    table.erase(it);
    suspended_.erase(pid);
  }
  return ProcessActionResult::Done;
}

ProcessActionResult FakeProcesses::suspend(std::uint32_t pid) {
  return act("suspend", pid);
}
ProcessActionResult FakeProcesses::resume(std::uint32_t pid) {
  return act("resume", pid);
}
ProcessActionResult FakeProcesses::terminate(std::uint32_t pid) {
  return act("terminate", pid);
}

std::optional<std::uint32_t> FakeProcesses::priority_class(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  for (const auto& p : table) {
    if (p.pid == pid && p.openable) return p.priority;
  }
  return std::nullopt;
}

bool FakeProcesses::set_priority_class(std::uint32_t pid, std::uint32_t cls) {
  std::lock_guard lock(mutex_);
  for (auto& p : table) {
    if (p.pid != pid || !p.openable) continue;
    // Only a successful change is logged.
    transcript_.push_back("priority " + std::to_string(pid) + " " + std::to_string(cls));
    p.priority = cls;
    return true;
  }
  return false;
}

}  // namespace trelk
