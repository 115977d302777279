#pragma once
// What the entry point and the shell's own commands need from the OS.
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.hpp"

namespace trelk {

class ShellPort {
 public:
  virtual ~ShellPort() = default;

  // Windows: IsUserAnAdmin. Linux: effective uid 0.
  virtual bool is_elevated() = 0;

  // Full path of the running executable, UTF-8.
  virtual Result<std::string> executable_path() = 0;

  // Asks the user to start `executable` again with administrator rights after a
  // short pause. True when the request was accepted (the caller then exits), false
  // when the user declined or the request could not be made.
  // Windows: ShellExecuteW "runas" on PowerShell. Linux: pkexec.
  virtual bool relaunch_elevated(const std::string& executable) = 0;

  // A variable of the process environment, UTF-8.
  virtual std::optional<std::string> env(const char* name) = 0;

  // Opens `url` in the user's browser and returns without waiting for it; whether
  // a browser came up is not reported. Any thread. Windows: ShellExecuteW "open".
  // Linux: xdg-open with the URL as its one argument (never through a shell).
  virtual void open_url(const std::string& url) = 0;
};

// How the service role is hosted: the SCM on Windows, a plain process under
// systemd on Linux. `serve` runs until its stop token is signalled.
class ServiceHostPort {
 public:
  virtual ~ServiceHostPort() = default;
  using Serve = std::function<void(std::stop_token)>;

  // Runs `serve` as the service. Windows: through the SCM dispatcher; returns at
  // once, having done nothing, when the process was not started by the SCM.
  // Linux: until SIGTERM or SIGINT.
  virtual void run_service(const Serve& serve) = 0;

  // Runs `serve` in the foreground until Ctrl+C (or SIGTERM).
  virtual void run_foreground(const Serve& serve) = 0;
};

}  // namespace trelk
