#include "app/entry.hpp"

#include <algorithm>
#include <ostream>

#include "app/app.hpp"
#include "pergame/pergame.hpp"
#include "service/probe.hpp"
#include "service/server.hpp"
#include "wg/tunnel.hpp"

namespace trelk {

namespace {

constexpr const char* kTunnelDiedWithRun =
    "Служба недоступна: туннель был поднят в этом процессе и снят при его завершении";

bool has(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// trelk --invoke NAME [JSON-ARGS]: one command through the dispatcher, for scripts.
int run_invoke(App& app, const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err) {
  auto at = std::find(args.begin(), args.end(), "--invoke");
  if (at + 1 >= args.end()) {
    err << "usage: trelk --invoke NAME [JSON-ARGS]\n";
    return 1;
  }
  Json input = Json::object();
  if (at + 2 < args.end()) {
    auto parsed = parse_json(*(at + 2));
    if (!parsed) {
      err << "JSON-ARGS is not a valid JSON text\n";
      return 1;
    }
    input = std::move(*parsed);
  }
  adopt_paused_record(app);
  int exit_code = 0;
  app.request_exit = [&exit_code](int code) { exit_code = code; };
  auto result = app.dispatcher.invoke_and_wait(*(at + 1), std::move(input));
  const bool tunnel_here = app.tunnel_owner.side() == TunnelSide::Local;
  app.shutdown.run();
  if (!result) {
    err << result.error() << "\n";
    return 1;
  }
  if (tunnel_here) {
    // The run's own exit has just removed the tunnel it brought up: printing the
    // connect's success would claim a tunnel that no longer exists.
    err << kTunnelDiedWithRun << "\n";
    return 1;
  }
  out << to_text(result.value()) << "\n";
  return exit_code;
}

}  // namespace

Role choose_role(const std::vector<std::string>& args) {
  // "trelk run" first: what follows it is the game's own command line, flags and all.
  if (run_command(args)) return Role::Run;
  if (has(args, "--service")) return Role::Service;
  if (has(args, "--service-debug")) return Role::ServiceDebug;
  if (has(args, "--tunnel-test")) return Role::TunnelTest;
  if (has(args, "--service-ping")) return Role::ServicePing;
  if (has(args, "--invoke")) return Role::Invoke;
  return Role::Desktop;
}

int run_entry(const std::vector<std::string>& args, Platform& platform, std::ostream& out,
              std::ostream& err) {
  // Before anything else is built: a wrapper adds as little as it can to a game's start.
  if (auto command = run_command(args)) return run_game(platform, *command, err);
  WorkerPool pool;
  App app(platform, pool);
  // Commands still running when the role ends use `app`: let them finish first.
  struct JoinFirst {
    WorkerPool& pool;
    ~JoinFirst() { pool.join(); }
  } join_first{pool};
  add_tunnel_exit_steps(app);
  install_commands(app);

  ServiceContext service{*platform.pipe, *platform.shell, app.service_ops};
  const Role role = choose_role(args);
  if (role != Role::Service && role != Role::Desktop) platform.shell->attach_console();
  switch (role) {
    case Role::Service:
      remove_game_route_leftovers(platform, err);
      platform.service_host->run_service([&](std::stop_token stop) {
        serve_until_stopped(
            service, stop, [&app] { app.service_stop.run(); }, err);
      });
      return 0;
    case Role::ServiceDebug:
      remove_game_route_leftovers(platform, err);
      // Runs until the process is killed; returns only when the pipe cannot be set up.
      pipe_server_loop(service, err);
      return 1;
    case Role::ServicePing:
      run_service_probe(app.service_call, out);
      return 0;
    case Role::TunnelTest:
      run_tunnel_test(app, out);
      return 0;
    case Role::Invoke:
      return run_invoke(app, args, out, err);
    case Role::Run:  // handled above
    case Role::Desktop:
      break;
  }
  app.recover_paused = [&app] {
    recover_paused_at_startup(app);
    app.pool.submit([&app] { replay_game_mode_at_startup(app); });
  };
  int code = platform.desktop->run(app, args);
  app.shutdown.run();
  return code;
}

}  // namespace trelk
