#pragma once
// The desktop application's behaviour, independent of the windowing toolkit: the
// page bridge (commands and "shell:" facilities), events to windows, the tray menu,
// hotkeys, close to tray, overlay placement and the demonstration feed. The GTK
// adapter (and later a WebView2 one) feeds it what the user and the page do.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "shell/updater.hpp"
#include "shell/window_host.hpp"

namespace trelk {

inline constexpr const char* kToggleBoostEvent = "tk://toggle-boost";
inline constexpr const char* kOverlayEvent = "tk://overlay";
inline constexpr const char* kUpdateProgressEvent = "tk://update-progress";
// What the desktop can do here (hotkeys, overlay), sent again whenever it changes.
inline constexpr const char* kDesktopCapsEvent = "tk://desktop-caps";

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
};
inline constexpr const char* kTrayId = "main";
inline constexpr const char* kTrayTooltip = "trelk";
const std::vector<TrayItem>& tray_menu();

enum class Hotkey { AltB, AltG };

struct DemoTiming {
  std::chrono::milliseconds first{2500};
  std::chrono::milliseconds interval{500};
  int count = 20;
};

// What the page's "shell:" names reach beyond the windows. Each runs on the pool,
// so it may block. Absent members answer an error.
struct ShellFacilities {
  std::function<std::string(bool enable)> set_autostart;  // empty or failure text
  std::function<bool()> autostart_enabled;
  std::function<std::string()> relaunch;                    // starts the new copy
  std::function<std::string(const std::string&)> open_url;  // empty or failure text
  std::shared_ptr<Updater> updater;
  // What the desktop can do on this session: {"hotkeys": {"mode": "x11" | "portal" |
  // "pending" | "none", "keys": {"toggle-boost": TEXT, "show-window": TEXT}},
  // "overlay": bool}. Called on the window thread; absent: the page assumes all.
  std::function<Json()> desktop_caps;
  // Test runs only (TRELK_TRACE_FILE): "shell:trace" appends what the pages report
  // there, one JSON line each, so a test can follow the boost without reading
  // pixels. Empty in normal runs, where the name is unknown like any other.
  std::string trace_file;
};

// The startup flags the desktop reads.
struct DesktopFlags {
  bool minimized = false;
  bool overlay_demo = false;
};
DesktopFlags read_desktop_flags(const std::vector<std::string>& args);

class DesktopShell {
 public:
  DesktopShell(App& app, WindowHost& host, ShellFacilities facilities);
  ~DesktopShell();  // stops and joins the demonstration feed
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // A message the page of `from` posted ({cmd, args}). `reply` is called exactly
  // once, on the window thread, unless the loop has ended by then. Window thread.
  void handle_message(std::string_view from, const Json& message, Reply reply);

  // Window thread. False when the close is cancelled (the window is hidden instead).
  bool on_close_request(std::string_view label);
  void on_tray_item(std::string_view id);
  void on_tray_activate();
  void on_hotkey(Hotkey key);

  void bring_forward();
  CommandResult overlay_place(std::uint8_t corner, bool visible);
  void set_hide_on_close(bool value) { hide_on_close_ = value; }
  bool hide_on_close() const { return hide_on_close_; }
  void set_tray_status(const std::string& text) { host_.set_tray_tooltip(text); }
  void quit(int code);

  void emit_to(std::string_view label, std::string_view event, const Json& payload);
  void emit_all(std::string_view event, const Json& payload);

  // Starts the demonstration feed on its own thread; it only posts to the window thread.
  void start_demo_feed(DemoTiming timing = {});

  // Any thread: runs `task` on the window thread while this shell lives.
  void post(Task task);

 private:
  CommandResult facility(std::string_view from, std::string_view name, const Json& args,
                         const Reply& reply, bool& replied);
  void on_pool(std::function<CommandResult()> work, Reply reply);

  App& app_;
  WindowHost& host_;
  Poster poster_;
  ShellFacilities facilities_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  bool hide_on_close_ = true;
  std::jthread demo_;
};

// WebKit rejects a reply's error with an Error object that carries only a string,
// but the page decides by the failure's kind. Every reply therefore travels as
// {"ok": value} or {"error": text, "kind": kind}, and the page's bridge turns the
// second into a rejection. Rejections WebKit makes itself stay Error objects,
// which the page shows as a system error.
Json reply_envelope(const CommandResult& result);

// The JSON the page gets as window.__tk_config: the OS family the desktop runs on
// ("linux" or "windows", so the page hides what has no meaning there) and, from the
// environment, API bases, CA file and node catalogue. Empty members are left out.
// `trace` is true only when TRELK_TRACE_FILE names a file (test runs).
Json page_config(const std::function<std::optional<std::string>(const char*)>& env,
                 std::string_view os);
std::string page_config_script(const Json& config);

// Text of an XDG autostart entry that starts `executable` with "--minimized".
std::string autostart_entry(const std::string& executable);

}  // namespace trelk
