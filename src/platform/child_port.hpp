#pragma once
// Child programs (PowerShell, powercfg, systemctl, ...): started directly, never
// through a shell, with no window, and waited for while both output streams are
// drained together, so a child that fills one pipe never stalls on it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trelk {

struct ChildRun {
  // False when the program could not be started at all (absent, not executable,
  // not an absolute path); `start_error` then holds the OS code and the rest is
  // empty. Callers treat "not started" as the Parts' start-failure path.
  bool started = false;
  std::uint32_t start_error = 0;
  // The exit code once it ended; -1 when it was killed (signal, time-out).
  int exit_code = -1;
  bool timed_out = false;
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
};

class ChildPort {
 public:
  virtual ~ChildPort() = default;

  // Runs `program` (an absolute path) with `args` (not including the program
  // itself) and waits for it. Standard input is the null device; the environment
  // is inherited. With a time-out the child is killed when it runs out. Any
  // thread; blocks; safe to call concurrently.
  // Windows: CreateProcessW with CREATE_NO_WINDOW, the command line quoted by the
  // CommandLineToArgvW rules. Linux: posix_spawn (no PATH search, no shell).
  virtual ChildRun run(const std::string& program, const std::vector<std::string>& args,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;

  // The absolute path of a program in the system folder (Windows:
  // GetSystemDirectoryW + "\" + `relative`, for example
  // "WindowsPowerShell\v1.0\powershell.exe"); nothing when there is no such folder
  // (Linux, which has none of the Windows programs). Starting programs by full path
  // keeps a planted copy on the search path from running with our rights.
  virtual std::optional<std::string> system_program(const std::string& relative) = 0;
};

}  // namespace trelk
