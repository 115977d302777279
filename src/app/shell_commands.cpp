#include "app/app.hpp"
#include "app/elevation.hpp"

namespace trelk {

namespace {

bool service_answers(App& app) {
  auto reply = app.service_call(Json{{"op", "ping"}});
  if (!reply || !reply->is_object()) return false;
  auto ok = reply->find("ok");
  return ok != reply->end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

void install_shell_commands(App& app) {
  app.dispatcher.set_handler("sys_is_admin", [&app](const Args&) -> CommandResult {
    // true also when the service answers: privileged work then goes through it.
    if (service_answers(app)) return Json(true);
    return Json(app.platform.shell->is_elevated());
  });

  // Where the service is a unit of its own (Linux), the button starts it and the
  // desktop stays as it is; elsewhere the desktop restarts elevated.
  app.dispatcher.set_handler("sys_relaunch_admin", [&app](const Args&) -> CommandResult {
    auto path = app.platform.shell->executable_path();
    if (!path) return CommandResult::failure(path.error());
    if (app.platform.shell->starts_service()) {
      auto started =
          app.platform.shell->start_service(path.value(), [&app] { return service_answers(app); });
      if (!started) return CommandResult::failure_of(started);
      return Json(nullptr);
    }
    if (!app.platform.shell->relaunch_elevated(path.value())) {
      return CommandResult::failure(kRelaunchRefused);
    }
    app.request_exit(0);
    return Json(nullptr);
  });
}

}  // namespace trelk
