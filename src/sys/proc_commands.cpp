/*
 * Connects the pause record and resource sampling to the application: four dispatcher commands, a
 * shutdown step, and two start-up entry points. All of them use the record path under the app data
 * directory.
 */
#include "app/app.hpp"
#include "core/paths.hpp"
#include "sys/paused.hpp"
#include "sys/resources.hpp"

namespace trelk {

namespace {

std::filesystem::path paused_file(App& app) {
  auto env = [&app](const char* name) { return app.platform.shell->env(name); };
  return app_data_dir(env, kThisOs) / kPausedFileName;
}

// An Outcome text becomes a command failure; no outcome becomes a JSON null result.
CommandResult as_result(const Outcome& outcome) {
  if (outcome) return CommandResult::failure(*outcome);
  return Json(nullptr);
}

}  // namespace

void install_proc_commands(App& app) {
  // All four are asynchronous: the dispatcher runs them on the pool.
  app.dispatcher.set_handler("sys_resources", [&app](const Args&) -> CommandResult {
    return to_json(sys_resources(*app.platform.process, app.proc.paused, app.proc.sampler));
  });
  app.dispatcher.set_handler("sys_pause", [&app](const Args& args) -> CommandResult {
    return as_result(sys_pause(*app.platform.process, app.proc, args.u32("pid")));
  });
  app.dispatcher.set_handler("sys_resume", [&app](const Args& args) -> CommandResult {
    return as_result(sys_resume(*app.platform.process, app.proc, args.u32("pid")));
  });
  app.dispatcher.set_handler("sys_close", [&app](const Args& args) -> CommandResult {
    return as_result(sys_close(*app.platform.process, app.proc, args.u32("pid")));
  });

  // A run that adopted the record leaves its processes paused at exit; any other run resumes every
  // pid it registered.
  app.shutdown.add("resume paused", [&app] {
    if (app.proc.keep_paused_on_exit) return;
    resume_all_paused(*app.platform.process, app.proc);
  });
}

void recover_paused_at_startup(App& app) {
  recover_paused(*app.platform.process, app.proc, paused_file(app));
}

void adopt_paused_record(App& app) {
  adopt_paused(*app.platform.process, app.proc, paused_file(app));
}

}  // namespace trelk
