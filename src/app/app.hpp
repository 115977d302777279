#pragma once
// Process-wide state shared by the commands of one process, built once per run.
#include <functional>
#include <memory>
#include <optional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "core/json.hpp"
#include "core/worker_pool.hpp"
#include "link/tunnel_owner.hpp"
#include "netmon/monitor.hpp"
#include "netmon/net_processes.hpp"
#include "platform/platform.hpp"
#include "sys/paused.hpp"
#include "service/ops.hpp"
#include "service/protocol.hpp"

namespace trelk {

// Steps run in order when the desktop application ends (tunnel down through the
// service, in-process tunnel down, paused programs resumed, trace stopped). Each
// area appends its own step when it is wired.
class ShutdownSequence {
 public:
  void add(std::string name, std::function<void()> step);
  void add_first(std::string name, std::function<void()> step);
  void run();  // once; a failing step does not stop the later ones
  std::vector<std::string> names() const;

 private:
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
  bool done_ = false;
};

class DesktopShell;
class CloudClient;

struct App {
  App(Platform& platform, WorkerPool& pool) : platform(platform), pool(pool), dispatcher(pool) {
    service_call = [&platform](const Json& request) -> std::optional<Json> {
      if (!platform.pipe) return std::nullopt;
      return trelk::service_call(*platform.pipe, request);
    };
  }

  Platform& platform;
  WorkerPool& pool;
  Dispatcher dispatcher;
  ShutdownSequence shutdown;
  ProcState proc;  // paused programs and the resource sampler
  // The network monitor of this process (started on first use; null without a
  // trace adapter) and the desktop's rate bookkeeping for it.
  std::unique_ptr<NetMonitor> netmon;
  NetRates net_rates;

  // One exchange with the privileged service (`service_call` over the platform's
  // pipe): the reply, or nothing when the service could not be reached. Blocking:
  // worker threads and headless roles only. Tests may replace it.
  std::function<std::optional<Json>(const Json& request)> service_call;

  // What the service does for each pipe operation. The service process dispatches
  // requests to it; the desktop process runs the same routines when the service is
  // unreachable. Each area replaces the entries it builds.
  ServiceOps service_ops = not_built_ops();

  // Which side holds the boost's tunnel, and the gate the exit closes on bring-ups.
  TunnelOwnership tunnel_owner;

  // Steps the service runs when it is told to stop (tunnel down, trace stopped),
  // in order. Each area appends its own step when it is wired.
  ShutdownSequence service_stop;

  // Asks the host (event loop or headless runner) to end the process in order,
  // running `shutdown`, with this exit code.
  std::function<void(int code)> request_exit = [](int) {};

  // The process's one cloud client (it remembers the answering base), set by the
  // cloud commands' installer.
  std::shared_ptr<CloudClient> cloud;

  // The running desktop shell, set by the desktop host for the life of its event loop.
  DesktopShell* desktop = nullptr;
  // Desktop set-up step: resume programs an earlier run left paused.
  std::function<void()> recover_paused = [] {};
};

// Installs every command body that this build has.
void install_commands(App& app);

// Per-area installers, called by install_commands.
void install_shell_commands(App& app);
void install_net_commands(App& app);
void install_cloud_commands(App& app);
void install_proc_commands(App& app);
// Game mode, memory purge, GPU preference, start-up programs, games and PC facts,
// with the service's "purge_standby", "stop_updates" and "start_services".
void install_tune_commands(App& app);
// Desktop set-up, after recover_paused: undoes what a run that died during game
// mode left recorded in "gamemode.json". Blocking: run it on the pool.
void replay_game_mode_at_startup(App& app);
// sys_net_processes, the "counters" and "learn" operations, and the trace's stop
// at exit and at the service's stop.
void install_netmon(App& app);
// tunnel_connect, tunnel_dual, tunnel_learn, tunnel_stats, tunnel_disconnect; after the
// cloud's.
void install_link_commands(App& app);
// The "--tunnel-test" run: its report in the temporary folder and on `out`.
void run_tunnel_test(App& app, std::ostream& out);

// "suspended.json" at start-up. The desktop application resumes what a run that
// ended abruptly left paused; a one-shot run (--invoke) takes the record over
// instead and leaves its own pauses recorded for the next run.
void recover_paused_at_startup(App& app);
void adopt_paused_record(App& app);
// overlay_place, set_tray_status, set_hide_on_close, quit. Without a running desktop
// (headless --invoke) there is no overlay or tray, so the first two answer null.
void install_desktop_commands(App& app);

// The tunnel's exit steps, added before any other area's: the service's tunnel
// (desktop only), then an in-process one.
void add_tunnel_exit_steps(App& app);
// The service's tunnel operations and its stop step.
void install_tunnel_service(App& app);

}  // namespace trelk
