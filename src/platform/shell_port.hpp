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
  // Windows: ShellExecuteW "runas" on PowerShell, on a pool thread. Linux: never
  // (false): the desktop does not run as root; see start_service.
  virtual bool relaunch_elevated(const std::string& executable) = 0;

  // True where the administrator button starts the privileged service itself
  // instead of relaunching this program elevated. Linux: the service is a unit of
  // its own, and a web engine must never run as root. Windows: false.
  virtual bool starts_service() const { return false; }

  // Asks the system to start the privileged service from `executable`, then polls
  // `answers` until the service answers. Blocks while an authentication dialog is
  // open and for the bounded wait after it: any thread but the window's. The value
  // names the way it was started. Failure kinds: NotPermitted (the user or the
  // policy refused), ServiceMissing (not installed), ServiceUnresponsive (started
  // and silent until the wait ran out), Other.
  // Linux: systemd's StartUnit over the system bus (EnableUnitFiles first when the
  // unit is disabled); without systemd, `EXECUTABLE --service` through pkexec,
  // detached. Windows: not used.
  virtual Result<std::string> start_service(const std::string& executable,
                                            const std::function<bool()>& answers) {
    (void)executable;
    (void)answers;
    return Result<std::string>::failure("Системная ошибка");
  }

  // A variable of the process environment, UTF-8.
  virtual std::optional<std::string> env(const char* name) = 0;

  // Opens `url` in the user's browser and returns without waiting for it; whether
  // a browser came up is not reported. Any thread. Windows: ShellExecuteW "open".
  // Linux: xdg-open with the URL as its one argument (never through a shell).
  virtual void open_url(const std::string& url) = 0;

  // Before a headless role that writes to standard output or error: a stream the
  // caller did not redirect goes to the caller's console, if it has one. Windows
  // (a GUI-subsystem program has no console of its own): AttachConsole to the
  // parent and reopen such streams on "CONOUT$"; redirected streams are left as
  // they are. Linux: nothing to do. Never for the service or the desktop.
  virtual void attach_console() {}
};

// How the service role is hosted: the service control manager on Windows, a plain
// process under systemd on Linux.
class ServiceHostPort {
 public:
  virtual ~ServiceHostPort() = default;
  // The service body: runs on the service's main thread between the "running" and
  // "stopped" reports, returns once its stop token is signalled and the stop
  // sequence is done.
  using Serve = std::function<void(std::stop_token)>;

  // Runs `serve` as the service "trelk-svc", then ends the process at once with
  // exit code 0 (client threads may still be busy; they end with the process).
  // Windows: StartServiceCtrlDispatcherW; the service main registers the control
  // handler, reports running, runs `serve`, reports stopped. Stop and shutdown
  // controls signal the token. Returns, having done nothing, when the process was
  // not started by the service control manager.
  // Linux: SIGTERM or SIGINT signal the token; never returns.
  virtual void run_service(const Serve& serve) = 0;
};

}  // namespace trelk
