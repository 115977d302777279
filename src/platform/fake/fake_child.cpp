/*
 * Each run is recorded as one transcript line under the mutex and then handed to the `respond`
 * script; without a script it reports a start failure. system_program is a plain map lookup.
 */
#include "platform/fake/fake_child.hpp"

namespace trelk {

ChildRun FakeChild::run(const std::string& program, const std::vector<std::string>& args,
                        std::optional<std::chrono::milliseconds> timeout) {
  std::string line = "run " + program;
  for (const auto& a : args) line += " [" + a + "]";
  if (timeout) line += " timeout " + std::to_string(timeout->count());
  {
    std::lock_guard lock(mutex_);
    transcript_.push_back(std::move(line));
  }
  // Without a script, `started` stays false and `exit_code` stays -1, so callers take their
  // not-started path.
  if (respond) return respond(program, args);
  ChildRun none;
  none.start_error = 2;  // the Windows code for "file not found"
  return none;
}

std::optional<std::string> FakeChild::system_program(const std::string& relative) {
  auto it = system_programs.find(relative);
  if (it == system_programs.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeChild::transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

ChildRun FakeChild::ran(std::string out, int exit_code) {
  ChildRun r;
  r.started = true;
  r.exit_code = exit_code;
  r.out = std::move(out);
  return r;
}

}  // namespace trelk
