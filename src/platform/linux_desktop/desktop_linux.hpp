#pragma once
// The desktop application on Linux: GTK 3 windows hosting WebKitGTK views, the
// Ayatana tray icon, global hotkeys (X11 key grabs, or the desktop portal on
// Wayland), the overlay (a layer-shell surface on Wayland) and the single-instance
// socket.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "platform/linux_desktop/portal_shortcuts_linux.hpp"
#include "platform/linux_desktop/single_instance_linux.hpp"
#include "shell/assets.hpp"
#include "shell/desktop_host.hpp"
#include "shell/desktop_shell.hpp"

namespace trelk {

struct GtkDesktopOptions {
  std::span<const Asset> assets = embedded_assets();
  bool tray = true;
  bool hotkeys = true;
  DemoTiming demo;
  // The single-instance socket; empty: no single-instance check.
  std::string instance_socket = instance_socket_path();
};

class GtkDesktop final : public WindowHost {
 public:
  GtkDesktop(App& app, GtkDesktopOptions options = {});
  ~GtkDesktop() override;
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  using Start = DesktopStart;
  // The start-up order of the desktop: single instance, windows, then set-up.
  // Initialises GTK; the caller runs the loop with run() (or pumps it in tests).
  Start start(const std::vector<std::string>& args);
  int run();
  bool quitting() const { return quitting_; }
  int exit_code() const { return exit_code_; }

  DesktopShell& shell() { return *shell_; }
  GtkWindow* window(std::string_view label);
  WebKitWebView* view(std::string_view label);

  // WindowHost
  Poster poster() override;
  std::vector<std::string> windows() override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void minimize(std::string_view label) override;
  void unminimize(std::string_view label) override;
  void focus(std::string_view label) override;
  void toggle_maximize(std::string_view label) override;
  void start_drag(std::string_view label) override;
  void destroy(std::string_view label) override;
  std::optional<WorkArea> work_area(std::string_view label) override;
  std::optional<WindowSize> outer_size(std::string_view label) override;
  std::string move(std::string_view label, WindowPoint to) override;
  void set_always_on_top(std::string_view label) override;
  void set_click_through(std::string_view label) override;
  void run_script(std::string_view label, const std::string& script) override;
  void set_tray_tooltip(const std::string& text) override;
  void quit(int code) override;

  struct Win;  // one window with its view

 private:
  bool create_main();
  void create_overlay();
  void create_tray();
  void grab_hotkeys();
  void ungrab_hotkeys();
  void bind_portal_shortcuts();
  Json desktop_caps() const;
  void caps_changed();
  void place_layer_surface(GtkWindow* w, WindowPoint to);
  WebKitWebView* new_view(const std::string& label, WebKitWebView* related);
  void forget(const std::string& label);
  void mark_first_invoke();

  App& app_;
  GtkDesktopOptions options_;
  std::unique_ptr<DesktopShell> shell_;
  SingleInstance instance_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Win>, std::less<>> windows_;
  GObject* tray_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  std::string icon_dir_;
  std::vector<std::pair<int, unsigned>> grabs_;  // keycode, modifiers
  bool filter_installed_ = false;
  // Wayland: the portal's binding; the hotkeys' state as the settings screen shows it.
  std::unique_ptr<PortalShortcuts> portal_;
  Json hotkeys_ = Json{{"mode", "none"}};
  // Wayland: the overlay is a layer-shell surface, or not available at all (a
  // compositor without layer shell would show it as an ordinary window).
  bool layer_overlay_ = false;
  bool overlay_available_ = true;
  bool quitting_ = false;
  int exit_code_ = 0;
  bool relaunch_ = false;
  std::vector<std::string> args_;
  // TRELK_FIRST_INVOKE_FILE: cleared once the first page message has been noted.
  std::string first_invoke_file_;
  GMainLoop* loop_ = nullptr;
};

}  // namespace trelk
