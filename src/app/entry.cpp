#include "app/entry.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <ostream>

#include "app/app.hpp"
#include "wg/tunnel.hpp"

namespace trelk {

namespace {

bool has(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// The pipe server; until it is wired the service only waits for its stop signal.
void serve_service(App& app, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
  tunnel_down_local(app.platform);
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
  int exit_code = 0;
  app.request_exit = [&exit_code](int code) { exit_code = code; };
  auto result = app.dispatcher.invoke_and_wait(*(at + 1), std::move(input));
  app.shutdown.run();
  if (!result) {
    err << result.error() << "\n";
    return 1;
  }
  out << to_text(result.value()) << "\n";
  return exit_code;
}

}  // namespace

Role choose_role(const std::vector<std::string>& args) {
  if (has(args, "--service")) return Role::Service;
  if (has(args, "--service-debug")) return Role::ServiceDebug;
  if (has(args, "--tunnel-test")) return Role::TunnelTest;
  if (has(args, "--service-ping")) return Role::ServicePing;
  if (has(args, "--invoke")) return Role::Invoke;
  return Role::Desktop;
}

int run_entry(const std::vector<std::string>& args, Platform& platform, std::ostream& out,
              std::ostream& err) {
  WorkerPool pool;
  App app(platform, pool);
  // Commands still running when the role ends use `app`: let them finish first.
  struct JoinFirst {
    WorkerPool& pool;
    ~JoinFirst() { pool.join(); }
  } join_first{pool};
  add_tunnel_exit_steps(app, choose_role(args) == Role::Desktop);
  install_commands(app);

  switch (choose_role(args)) {
    case Role::Service:
      platform.service_host->run_service(
          [&app](std::stop_token stop) { serve_service(app, stop); });
      return 0;
    case Role::ServiceDebug:
      platform.service_host->run_foreground(
          [&app](std::stop_token stop) { serve_service(app, stop); });
      return 0;
    case Role::TunnelTest:
    case Role::ServicePing:
      err << "trelk: this diagnostic run is not part of this build yet\n";
      return 0;
    case Role::Invoke:
      return run_invoke(app, args, out, err);
    case Role::Desktop:
      break;
  }
  int code = platform.desktop->run(app, args);
  app.shutdown.run();
  return code;
}

}  // namespace trelk
