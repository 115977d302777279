#include "pergame/pergame.hpp"

#include <cerrno>
#include <chrono>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "app/app.hpp"
#include "core/error.hpp"
#include "wg/tunnel.hpp"

namespace trelk {

namespace {

constexpr const char* kBadPid = "bad pid";
constexpr const char* kNotYourProcess = "Это процесс другого пользователя";
constexpr const char* kNoGameRouting = "Маршрутизация игр по процессу недоступна в этой системе";
// The service answers a join in milliseconds; a stuck one must not hold a game.
constexpr auto kJoinDeadline = std::chrono::seconds(2);

std::string tunnel_interface() {
  std::string name;
  for (const char16_t* c = kTunnelName; *c; ++c) name.push_back(static_cast<char>(*c));
  return name;
}

// The request's "pid": a process id above 0 that fits 32 bits, else nothing.
std::optional<std::uint32_t> read_pid(const Json& request) {
  auto it = request.find("pid");
  if (it == request.end() || !it->is_number_integer()) return std::nullopt;
  const auto pid = it->get<std::int64_t>();
  if (pid <= 0 || pid > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(pid);
}

// Any local user's trelk reaches the service, so a caller other than root may
// route only processes of its own: moving another user's program would send its
// new connections through this user's boost.
OpResult with_pid(Platform& platform, const Json& request, std::optional<std::uint32_t> caller,
                  const std::function<OpResult(GameRoutePort&, std::uint32_t)>& op) {
  auto pid = read_pid(request);
  if (!pid) return OpResult::failure(kBadPid, ErrorKind::BadInput);
  if (!platform.game_route) return OpResult::failure(kNoGameRouting);
  if (caller && *caller != 0) {
    // No owner: no such process, which the routine itself reports.
    auto owner = platform.game_route->owner_uid(*pid);
    if (owner && owner != caller)
      return OpResult::failure(kNotYourProcess, ErrorKind::NotPermitted);
  }
  return op(*platform.game_route, *pid);
}

// The games' routes on the tunnel that has just come up. A failure leaves the
// tunnel up (the boost still serves what it routes) and games go direct; the
// service's log says why.
void open_game_routes(Platform& platform) {
  auto opened = tunnel_slot(platform).allow_any_address();
  if (opened) {
    auto routed = platform.game_route->routes_on(tunnel_interface());
    if (!routed) opened = Result<std::monostate>::failure_of(routed);
  }
  if (!opened)
    std::cerr << "trelk: games started through trelk run go direct: " << opened.error() << "\n";
}

// The machine's processes without the games routed by process: what the network
// monitor watches. Such a game needs no learned addresses (all its traffic takes
// the tunnel already), and learning them would route its servers for everyone.
class WithoutRoutedGames final : public ProcessPort {
 public:
  WithoutRoutedGames(ProcessPort& all, std::set<std::uint32_t> routed)
      : all_(all), routed_(std::move(routed)) {}
  std::optional<std::vector<ProcessEntry>> snapshot() override {
    auto list = all_.snapshot();
    if (list) std::erase_if(*list, [&](const ProcessEntry& e) { return routed_.contains(e.pid); });
    return list;
  }
  std::optional<ProcessCounters> counters(std::uint32_t pid) override { return all_.counters(pid); }
  std::optional<MachineTimes> machine_times() override { return all_.machine_times(); }
  std::optional<MemoryStatus> memory() override { return all_.memory(); }
  unsigned logical_processors() override { return all_.logical_processors(); }
  std::uint32_t current_pid() override { return all_.current_pid(); }
  std::chrono::steady_clock::time_point now() override { return all_.now(); }
  ProcessActionResult suspend(std::uint32_t pid) override { return all_.suspend(pid); }
  ProcessActionResult resume(std::uint32_t pid) override { return all_.resume(pid); }
  ProcessActionResult terminate(std::uint32_t pid) override { return all_.terminate(pid); }
  std::optional<std::uint32_t> priority_class(std::uint32_t pid) override {
    return all_.priority_class(pid);
  }
  bool set_priority_class(std::uint32_t pid, std::uint32_t cls) override {
    return all_.set_priority_class(pid, cls);
  }

 private:
  ProcessPort& all_;
  std::set<std::uint32_t> routed_;
};

void install_game_ops(App& app) {
  Platform& platform = app.platform;
  ServiceOps& ops = app.service_ops;
  ops.game_join = [&platform](const Json& request, std::optional<std::uint32_t> caller) {
    return with_pid(platform, request, caller,
                    [](GameRoutePort& port, std::uint32_t pid) -> OpResult {
                      auto cgroup = port.join(pid);
                      if (!cgroup) return OpResult::failure_of(cgroup);
                      return Json{{"cgroup", cgroup.value()}};
                    });
  };
  ops.game_move = [&platform](const Json& request, std::optional<std::uint32_t> caller) {
    return with_pid(platform, request, caller,
                    [](GameRoutePort& port, std::uint32_t pid) -> OpResult {
                      auto moved = port.move_tree(pid);
                      if (!moved) return OpResult::failure_of(moved);
                      return Json{{"moved", moved.value()}};
                    });
  };
  ops.game_list = [&platform]() -> OpResult {
    if (!platform.game_route) return Json{{"pids", Json::array()}};
    return Json{{"pids", platform.game_route->members()}};
  };

  if (!platform.game_route) return;
  // The routes follow the tunnel: up with it, and gone before it goes, so that a
  // marked socket never meets a rule whose table points at nothing.
  ops.tunnel_up = [&platform, up = ops.tunnel_up](const Json& config) {
    OpResult result = up(config);
    if (result) open_game_routes(platform);
    return result;
  };
  ops.tunnel_down = [&platform, down = ops.tunnel_down]() {
    platform.game_route->routes_off();
    return down();
  };
  app.service_stop.add("game routes", [&platform] { platform.game_route->release(); });
  if (app.netmon) {
    ops.learn = [&platform, &monitor = *app.netmon]() -> OpResult {
      const auto routed = platform.game_route->members();
      WithoutRoutedGames processes(*platform.process, {routed.begin(), routed.end()});
      auto ips = monitor.learn_snapshot(processes);
      if (!ips) return OpResult::failure(ips.error());
      return Json{{"ips", ips.value()}};
    };
  }
}

// A privileged operation through the service, or in this process when the service
// cannot be reached at all.
OpResult through_service(App& app, const Json& request, const std::function<OpResult()>& local) {
  auto reply = app.service_call(request);
  if (!reply) return local();
  auto read = read_reply(*reply);
  if (!read) return OpResult::failure(read.error(), read.kind());
  return std::move(read).value();
}

void install_game_commands(App& app) {
  // The games routed by process now: pid and executable name of each, those of
  // `trelk run` and those moved.
  app.dispatcher.set_handler("games_routed", [&app](const Args&) -> CommandResult {
    const Json request{{"op", "game_list"}};
    auto members = through_service(app, request, [&] { return app.service_ops.game_list(); });
    if (!members) return CommandResult::failure(members.error(), members.kind());
    std::map<std::uint32_t, std::string> names;
    if (auto list = app.platform.process->snapshot()) {
      for (const auto& entry : *list) names[entry.pid] = entry.exe;
    }
    Json games = Json::array();
    const Json& pids = members.value()["pids"];
    for (const Json& pid : pids.is_array() ? pids : Json::array()) {
      if (!pid.is_number_unsigned()) continue;
      auto it = names.find(pid.get<std::uint32_t>());
      if (it != names.end()) games.push_back(Json{{"name", it->second}, {"pid", it->first}});
    }
    return games;
  });
  // Moves a running game (and its children) into the games' cgroup: the number of
  // processes moved. Only the sockets they open from now on take the tunnel.
  app.dispatcher.set_handler("game_move", [&app](const Args& args) -> CommandResult {
    const Json request{{"op", "game_move"}, {"pid", args.u32("pid")}};
    auto moved = through_service(app, request,
                                 [&] { return app.service_ops.game_move(request, std::nullopt); });
    if (!moved) return CommandResult::failure(moved.error(), moved.kind());
    const Json& list = moved.value()["moved"];
    return Json(list.is_array() ? list.size() : 0);
  });
}

// The service's answer to a join, or nothing when it could not be reached; a
// service that does not answer within the deadline counts as unreachable.
struct JoinOutcome {
  bool reached = false;
  bool timed_out = false;
  Result<Json> reply = Json(nullptr);
};

JoinOutcome ask_to_join(Platform& platform, std::uint32_t pid) {
  auto answer = std::make_shared<std::promise<std::optional<Json>>>();
  auto future = answer->get_future();
  PipePort* pipe = platform.pipe.get();
  // Detached: when the deadline passes, exec ends the thread with the process.
  std::thread([answer, pipe, pid] {
    answer->set_value(service_call(*pipe, Json{{"op", "game_join"}, {"pid", pid}}));
  }).detach();
  JoinOutcome outcome;
  if (future.wait_for(kJoinDeadline) != std::future_status::ready) {
    outcome.timed_out = true;
    return outcome;
  }
  auto reply = future.get();
  if (!reply) return outcome;
  outcome.reached = true;
  outcome.reply = read_reply(*reply);
  return outcome;
}

}  // namespace

void install_pergame(App& app) {
  install_game_ops(app);
  install_game_commands(app);
}

void remove_game_route_leftovers(Platform& platform, std::ostream& err) {
  if (platform.game_route && platform.game_route->remove_leftovers()) {
    err << "trelk: removed game routes left by a previous run\n";
  }
}

std::optional<std::vector<std::string>> run_command(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "run") return std::nullopt;
  auto first = args.begin() + 2;
  if (first != args.end() && *first == "--") ++first;
  return std::vector<std::string>(first, args.end());
}

int run_game(Platform& platform, const std::vector<std::string>& command, std::ostream& err) {
  if (command.empty()) {
    err << kRunUsage << "\n";
    return 2;
  }
  if (!platform.game_route) {
    err << kRunNotHere << "\n";
    return 1;
  }
  GameRoutePort& port = *platform.game_route;
  // The game starts whatever the service says: routing is a bonus, never a gate.
  JoinOutcome joined = platform.pipe ? ask_to_join(platform, port.self_pid()) : JoinOutcome{};
  if (joined.timed_out) {
    err << kRunSlowService << "\n";
  } else if (!joined.reached) {
    err << kRunNoService << "\n";
  } else if (!joined.reply) {
    err << "trelk: " << joined.reply.error() << " — игра запущена без маршрутизации через узел\n";
  }
  // Never run a game with rights its player does not have.
  if (auto dropped = port.drop_to_calling_user(); !dropped) {
    err << "trelk: " << dropped.error() << "\n";
    return 1;
  }
  err.flush();
  const int code = port.exec(command);
  err << "trelk: "
      << with_code("не удалось запустить " + command[0], static_cast<std::uint32_t>(code)) << "\n";
  // As shells and env do: 127 for a command not found, 126 for one that cannot run.
  return code == ENOENT ? 127 : 126;
}

}  // namespace trelk
