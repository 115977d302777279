#include "shell/desktop_host.hpp"

namespace trelk {

bool run_desktop_setup(App& app, DesktopShell& shell, WindowHost& host, const DesktopFlags& flags,
                       const DesktopSetupSteps& steps) {
  app.recover_paused();
  if (steps.register_hotkeys) steps.register_hotkeys();
  if (steps.create_tray && !steps.create_tray()) return false;
  if (steps.create_overlay) steps.create_overlay();
  if (flags.overlay_demo) shell.start_demo_feed(steps.demo);
  if (flags.minimized) host.hide(kMainWindow);
  return true;
}

std::vector<std::string> relaunch_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--minimized") out.push_back(args[i]);
  }
  return out;
}

void add_desktop_exit_steps(App& app) {
  app.shutdown.add_first("tunnel_down", [&app] { app.service_call(Json{{"op", "tunnel_down"}}); });
  // Before the tunnel goes down: a connect still on its way (quitting during
  // "Подключаемся…") would otherwise bring its tunnel up after the tear-down, and
  // the game's traffic would go on through the relay with the app closed.
  app.shutdown.add_first("tunnel bring-ups ended", [&app] { app.tunnel_owner.close_and_wait(); });
}

int run_desktop_host(App& app, DesktopStart started, const std::function<int()>& loop) {
  switch (started) {
    case DesktopStart::OtherCopyActivated:
      return 0;
    case DesktopStart::Failed:
      return 1;
    case DesktopStart::Running:
      break;
  }
  add_desktop_exit_steps(app);
  return loop();
}

}  // namespace trelk
