#pragma once
// What every desktop host (GTK on Linux, WebView2 on Windows) does the same way
// around its own windows: the order of the set-up step, the arguments of the copy a
// relaunch starts, and the steps that run when the desktop's event loop ends.
#include <functional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "shell/desktop_shell.hpp"

namespace trelk {

// The host's own parts of the set-up. An empty step is skipped (tests turn the
// tray or the hotkeys off that way).
struct DesktopSetupSteps {
  std::function<void()> register_hotkeys;  // failures of single keys are the host's to skip
  std::function<bool()> create_tray;       // false: the desktop does not start
  std::function<void()> create_overlay;
  DemoTiming demo;
};

// The set-up, once the main window exists: paused programs, hotkeys, tray,
// overlay, the demonstration feed, then "--minimized". False when the tray could
// not be made; the host then ends with exit code 1.
bool run_desktop_setup(App& app, DesktopShell& shell, WindowHost& host, const DesktopFlags& flags,
                       const DesktopSetupSteps& steps);

// The arguments of the copy that "relaunch" starts, after its program path: this
// copy's own, less "--minimized" (a relaunch the user asked for comes to the front).
std::vector<std::string> relaunch_arguments(const std::vector<std::string>& args);

// The exit steps only the copy that ran its event loop adds (a second copy that
// just woke the first must leave the first one's tunnel alone): the service's
// tunnel goes down first of all.
void add_desktop_exit_steps(App& app);

enum class DesktopStart { Running, OtherCopyActivated, Failed };

// One desktop run on the main thread: a second copy ends with 0, a failed start
// with 1 (0 would report the failure as success); a running one adds the exit
// steps and gives `loop`'s code. The caller runs the shutdown sequence afterwards.
int run_desktop_host(App& app, DesktopStart started, const std::function<int()>& loop);

}  // namespace trelk
