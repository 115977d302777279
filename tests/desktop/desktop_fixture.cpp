#include "desktop_fixture.hpp"

#include <cstdlib>

namespace trelk {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

Result<Json> run_js(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    Result<Json> result = Result<Json>::failure("no answer");
  };
  auto state = std::make_shared<State>();
  auto* holder = new std::shared_ptr<State>(state);
  const std::string wrapped =
      "return JSON.stringify(await (async () => {" + body + "})() ?? null);";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> st(static_cast<std::shared_ptr<State>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          (*st)->result = Result<Json>::failure(error ? error->message : "failed");
          g_clear_error(&error);
        } else {
          char* text = jsc_value_to_string(value);
          auto parsed = parse_json(text ? text : "null");
          (*st)->result = parsed ? Result<Json>(*parsed) : Result<Json>::failure(text ? text : "");
          g_free(text);
          g_object_unref(value);
        }
        (*st)->done = true;
      },
      holder);
  if (!pump_until([&] { return state->done; })) return Result<Json>::failure("timed out");
  return state->result;
}

GtkDesktopOptions DesktopTest::quiet() {
  GtkDesktopOptions options;
  options.tray = false;
  options.hotkeys = false;
  options.instance_socket.clear();
  return options;
}

void DesktopTest::SetUp() {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    GTEST_SKIP() << "no display (run through scripts/suites/desktop.sh)";
  pool = std::make_unique<WorkerPool>();
  app = std::make_unique<App>(fakes.platform, *pool);
  install_commands(*app);
}

void DesktopTest::TearDown() {
  desktop.reset();
  // Let the destroyed windows and their pages go before the next test.
  pump_until([] { return false; }, std::chrono::milliseconds(50));
  app.reset();
  pool.reset();
}

void DesktopTest::start(GtkDesktopOptions options, std::vector<std::string> args) {
  desktop = std::make_unique<GtkDesktop>(*app, std::move(options));
  ASSERT_EQ(desktop->start(args), GtkDesktop::Start::Running);
  auto* main = desktop->view(kMainWindow);
  ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(main); }));
  ASSERT_TRUE(pump_until([&] {
    auto ready = run_js(main, "return typeof window.__tk_emit === 'function';");
    return ready && ready.value() == Json(true);
  })) << "the page never installed its event listener";
  // Started: the page has sent its first settings to the shell (close to tray,
  // tray status). A test's own call made earlier would be replaced by them.
  ASSERT_TRUE(pump_until([&] {
    auto ready = run_js(main, "return !!document.querySelector('.app');");
    return ready && ready.value() == Json(true);
  })) << "the page never finished its start";
}

void DesktopTest::record_events(const char* label) {
  auto* view = desktop->view(label);
  ASSERT_TRUE(pump_until([&] {
    auto ready = run_js(view, "return typeof window.__tk_emit === 'function';");
    return ready && ready.value() == Json(true);
  }));
  auto done = run_js(view,
                     "window.__events = []; const inner = window.__tk_emit;"
                     "window.__tk_emit = (e, p) => { window.__events.push([e, p]); inner(e, p); };"
                     "return true;");
  ASSERT_TRUE(done) << done.error();
}

Json DesktopTest::events(const char* label) {
  auto got = run_js(desktop->view(label), "return window.__events || [];");
  return got ? got.value() : Json::array();
}

}  // namespace trelk
