/*
 * Declares a test double of the window host. Its windows, work area, tray tooltip and quit code
 * are public fields that a test sets and inspects, and each request is also logged to transcript
 * in call order. Posted tasks wait in a private queue held by a shared pointer, so posters keep
 * only weak references, until drain() runs them on the calling thread.
 */
#pragma once
// A window host that records what the desktop shell asked of it, with a task
// queue the test drains as "the window thread".
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "shell/window_host.hpp"

namespace trelk {

class FakeWindowHost final : public WindowHost {
 public:
  struct FakeWindow {
    bool visible = true;
    WindowPoint at;
    WindowSize size;
  };
  // Starts with main shown at the origin at 1280x800 and overlay hidden at 5,5 at 280x48. The
  // transparent comparator lets string_view labels be looked up without building a string.
  std::map<std::string, FakeWindow, std::less<>> wins = {{"main", {true, {0, 0}, {1280, 800}}},
                                                         {"overlay", {false, {5, 5}, {280, 48}}}};
  // Given for every label alike, since work_area ignores its argument.
  std::optional<WorkArea> area = WorkArea{0, 0, 1920, 1040, 1.0};
  // Empty means moves succeed; any other text makes move fail with that text.
  std::string move_failure;
  // Empty until quit is called; it then holds the last code passed.
  std::optional<int> quit_code;
  std::string tooltip = "trelk";

  Poster poster() override;
  // Runs queued tasks until none is left or `deadline` passes with nothing queued.
  std::size_t drain(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  std::vector<std::string> windows() override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void minimize(std::string_view label) override { record("minimize", label); }
  void unminimize(std::string_view label) override { record("unminimize", label); }
  void focus(std::string_view label) override { record("focus", label); }
  void toggle_maximize(std::string_view label) override { record("toggle_maximize", label); }
  void start_drag(std::string_view label) override { record("start_drag", label); }
  void destroy(std::string_view label) override;
  std::optional<WorkArea> work_area(std::string_view) override { return area; }
  std::optional<WindowSize> outer_size(std::string_view label) override;
  std::string move(std::string_view label, WindowPoint to) override;
  void set_always_on_top(std::string_view label) override { record("on_top", label); }
  void set_click_through(std::string_view label) override { record("click_through", label); }
  void run_script(std::string_view label, const std::string& script) override;
  // The tooltip is stored rather than recorded, so it never appears in transcript.
  void set_tray_tooltip(const std::string& text) override { tooltip = text; }
  void quit(int code) override { quit_code = code; }

  // "show main", "script overlay: …", in call order.
  std::vector<std::string> transcript;

 private:
  void record(std::string_view what, std::string_view label);
  struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Task> tasks;
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

}  // namespace trelk
