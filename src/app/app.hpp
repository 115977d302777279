#pragma once
// Process-wide state shared by the commands of one process, built once per run.
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "core/json.hpp"
#include "core/worker_pool.hpp"
#include "platform/platform.hpp"

namespace trelk {

// Steps run in order when the desktop application ends (tunnel down through the
// service, in-process tunnel down, paused programs resumed, trace stopped). Each
// area appends its own step when it is wired.
class ShutdownSequence {
 public:
  void add(std::string name, std::function<void()> step);
  void run();  // once; a failing step does not stop the later ones
  std::vector<std::string> names() const;

 private:
  std::vector<std::pair<std::string, std::function<void()>>> steps_;
  bool done_ = false;
};

struct App {
  App(Platform& platform, WorkerPool& pool) : platform(platform), pool(pool), dispatcher(pool) {}

  Platform& platform;
  WorkerPool& pool;
  Dispatcher dispatcher;
  ShutdownSequence shutdown;

  // One exchange with the privileged service: the reply object, or nothing when
  // the service could not be reached. Unreachable until the pipe client is wired.
  std::function<std::optional<Json>(const Json& request)> service_call = [](const Json&) {
    return std::optional<Json>();
  };

  // Asks the host (event loop or headless runner) to end the process in order,
  // running `shutdown`, with this exit code.
  std::function<void(int code)> request_exit = [](int) {};
};

// Installs every command body that this build has.
void install_commands(App& app);

// Per-area installers, called by install_commands.
void install_shell_commands(App& app);
void install_net_commands(App& app);
void install_cloud_commands(App& app);

// The tunnel's exit steps, added before any other area's: the service's tunnel
// (desktop only), then an in-process one.
void add_tunnel_exit_steps(App& app, bool desktop);

}  // namespace trelk
