// The optimisation commands and the service's three operations behind them.
#include <chrono>

#include "app/app.hpp"
#include "sys/game_mode.hpp"
#include "sys/games.hpp"

namespace trelk {

namespace {

// Milliseconds of wall-clock time since the epoch, clamped to 0 if the clock reports a time before
// it. The function is handed to TuneContext as its clock.
std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

EnvLookup env_of(App& app) {
  // Captures app by reference, and each call reads the environment again through the shell.
  return [&app](const char* name) { return app.platform.shell->env(name); };
}

// "gamemode.json" lives beside "suspended.json" and is written only once that
// record's place is known (after start-up recovery or take-over).
TuneContext context(App& app) {
  // The record member stays std::nullopt while app.proc.file holds no path.
  TuneContext ctx{app.platform, app.proc, app.service_call, now_ms, std::nullopt};
  if (auto paused = app.proc.file.get()) ctx.record = paused->parent_path() / kGameModeFileName;
  return ctx;
}

std::vector<DetectedGame> installed_games(App& app) {
  auto& p = app.platform;
  // The game sources come from the same registry and folders that detect_games then searches.
  return detect_games(*p.registry, *p.folders, game_sources(*p.registry, *p.folders, env_of(app)));
}

}  // namespace

// Every handler and op captures app by reference, so app must outlive the dispatcher and
// service_ops.
void install_tune_commands(App& app) {
  auto& d = app.dispatcher;
  d.set_handler("sys_apply_game_mode", [&app](const Args& args) -> CommandResult {
    auto ctx = context(app);
    return to_json(sys_apply_game_mode(ctx, args.strings("items")));
  });
  d.set_handler("sys_restore", [&app](const Args& args) -> CommandResult {
    auto ctx = context(app);
    sys_restore(ctx, read_snapshot(args.json("snapshot")));
    return Json(nullptr);
  });
  d.set_handler("sys_purge_memory", [&app](const Args&) -> CommandResult {
    // A failure from the purge is returned as a command failure carrying its error text. Success
    // returns the freed amount as a bare number.
    auto freed = sys_purge_memory(*app.platform.memory, app.service_call);
    if (!freed) return CommandResult::failure(freed.error());
    return Json(freed.value());
  });
  d.set_handler("sys_gpu_assign", [&app](const Args&) -> CommandResult {
    auto& p = app.platform;
    return Json(sys_gpu_assign(*p.registry, *p.folders, installed_games(app)));
  });
  d.set_handler("sys_gpu_reset", [&app](const Args& args) -> CommandResult {
    sys_gpu_reset(*app.platform.registry, args.strings("paths"));
    return Json(nullptr);
  });
  d.set_handler("sys_enable_win_game_mode", [&app](const Args&) -> CommandResult {
    return Json(sys_enable_win_game_mode(*app.platform.registry));
  });
  d.set_handler("sys_open_startup", [&app](const Args&) -> CommandResult {
    app.platform.startup->open();
    return Json(nullptr);
  });
  d.set_handler("games_detect",
                [&app](const Args&) -> CommandResult { return to_json(installed_games(app)); });
  d.set_handler("sys_pc_facts", [&app](const Args&) -> CommandResult {
    return to_json(sys_pc_facts(app.platform, env_of(app)));
  });

  auto& ops = app.service_ops;
  // Unlike the command handler, this op calls purge_standby_list directly on the memory port. It
  // wraps the amount as {"freedMb": n}.
  ops.purge_standby = [&app]() -> OpResult {
    auto freed = purge_standby_list(*app.platform.memory);
    if (!freed) return OpResult::failure(freed.error());
    return Json{{"freedMb", freed.value()}};
  };
  ops.stop_updates = [&app]() -> OpResult {
    // The reply lists both the stopped services and the denied ones.
    auto result = stop_update_services(*app.platform.services);
    return Json{{"denied", result.denied}, {"stopped", result.stopped}};
  };
  ops.start_services = [&app](const std::vector<std::string>& names) -> OpResult {
    start_update_services(*app.platform.services, names);
    return Json::object();
  };
}

void replay_game_mode_at_startup(App& app) {
  // Builds the context afresh, so the record path reflects app.proc.file at the moment of the
  // call.
  auto ctx = context(app);
  replay_game_mode_record(ctx);
}

}  // namespace trelk
