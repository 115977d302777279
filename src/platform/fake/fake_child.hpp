#pragma once
// Child programs that never start: each run is recorded and answered by a script.
#include <functional>
#include <map>
#include <mutex>

#include "platform/child_port.hpp"

namespace trelk {

class FakeChild final : public ChildPort {
 public:
  // Answers a run; by default nothing starts (the Linux answer for every
  // Windows program).
  std::function<ChildRun(const std::string& program, const std::vector<std::string>& args)> respond;
  // What system_program gives for each relative name; absent names give nothing.
  std::map<std::string, std::string> system_programs;

  ChildRun run(const std::string& program, const std::vector<std::string>& args,
               std::optional<std::chrono::milliseconds> timeout) override;
  std::optional<std::string> system_program(const std::string& relative) override;

  // One line per run: the program and each argument in brackets, then the
  // time-out when there was one: "run /bin/x [-a] [b c] timeout 5000".
  std::vector<std::string> transcript() const;

  // A run that started, ended with `exit_code` and printed `out`.
  static ChildRun ran(std::string out, int exit_code = 0);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> transcript_;
};

}  // namespace trelk
