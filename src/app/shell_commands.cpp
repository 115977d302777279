#include "app/app.hpp"
#include "app/elevation.hpp"

namespace trelk {

void install_shell_commands(App& app) {
  app.dispatcher.set_handler("sys_is_admin", [&app](const Args&) -> CommandResult {
    // true also when the service answers: privileged work then goes through it.
    auto reply = app.service_call(Json{{"op", "ping"}});
    if (reply && reply->is_object()) {
      auto ok = reply->find("ok");
      if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) return Json(true);
    }
    return Json(app.platform.shell->is_elevated());
  });

  app.dispatcher.set_handler("sys_relaunch_admin", [&app](const Args&) -> CommandResult {
    auto path = app.platform.shell->executable_path();
    if (!path) return CommandResult::failure(path.error());
    if (!app.platform.shell->relaunch_elevated(path.value())) {
      return CommandResult::failure(kRelaunchRefused);
    }
    app.request_exit(0);
    return Json(nullptr);
  });
}

}  // namespace trelk
