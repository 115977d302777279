#pragma once
// What the desktop shell needs from a windowing toolkit. The GTK adapter implements
// it on Linux; a WebView2 adapter implements it on Windows; tests use a recording
// fake. Every method except the poster runs on the window thread only.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "shell/overlay_geometry.hpp"

namespace trelk {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kOverlayWindow = "overlay";

using Task = std::function<void()>;
// Queues a task for the window thread. Callable from any thread, and still safe to
// call after the host is gone (the task is then dropped or runs into a dead loop).
using Poster = std::function<void(Task)>;

struct WindowSize {
  int width = 0;
  int height = 0;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  virtual Poster poster() = 0;

  // Labels of the windows that exist now ("main", "overlay").
  virtual std::vector<std::string> windows() = 0;
  bool exists(std::string_view label) {
    for (const auto& w : windows()) {
      if (w == label) return true;
    }
    return false;
  }

  // Unknown labels are ignored by all of these.
  virtual void show(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  virtual void minimize(std::string_view label) = 0;
  virtual void unminimize(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;
  virtual void toggle_maximize(std::string_view label) = 0;
  virtual void start_drag(std::string_view label) = 0;
  // Closes for good: the window and its page are destroyed.
  virtual void destroy(std::string_view label) = 0;

  // The primary monitor's work area, else the one the window is on; nothing when
  // neither is known.
  virtual std::optional<WorkArea> work_area(std::string_view label) = 0;
  virtual std::optional<WindowSize> outer_size(std::string_view label) = 0;
  // Empty on success, else the failure's text.
  virtual std::string move(std::string_view label, WindowPoint to) = 0;
  virtual void set_always_on_top(std::string_view label) = 0;
  virtual void set_click_through(std::string_view label) = 0;

  // Runs `script` in the page of `label`.
  virtual void run_script(std::string_view label, const std::string& script) = 0;

  // Tooltip of the tray icon; ignored when there is no tray icon.
  virtual void set_tray_tooltip(const std::string& text) = 0;

  // Ends the event loop; the host's run then returns `code`.
  virtual void quit(int code) = 0;
};

// The script that hands an event to the page's listener.
std::string emit_script(std::string_view event, const Json& payload);

}  // namespace trelk
