/*
 * Runs the desktop shell apart from any windowing toolkit. A page message reaches handle_message,
 * which sends "shell:" names to facility and every other command to the app's dispatcher; replies
 * always reach the page on the window thread. Work that may block runs on the pool through
 * on_pool, and its result comes back through the host's poster. The shared alive_ token lets
 * posted tasks and late replies check that the shell still exists, and drop themselves if it does
 * not. The free functions build emit scripts, reply envelopes, the page's config script and the
 * XDG autostart entry.
 */
#include "shell/desktop_shell.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/paths.hpp"

namespace trelk {

namespace {

// A static empty object, so that `args` in handle_message can point at it without dangling when
// the message has no usable args.
const Json kEmptyArgs = Json::object();

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// The JSON member `key` of `args` as a string, if it is one.
std::optional<std::string> string_member(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string facility_args_error(std::string_view name, const char* member, const char* type) {
  return "invalid args `" + std::string(member) + "` for `" + std::string(name) + "`: expected " +
         type;
}

bool web_url(const std::string& url) {
  auto lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0;
}

// One JSON line of the test trace; false when it could not be written.
bool append_trace(const std::string& file, std::string_view from, const Json& record) {
  // The file is opened for append on every record, so lines from the shell and from the pages stay
  // in call order; the result is the stream state after the flush.
  std::ofstream out(path_from_utf8(file), std::ios::binary | std::ios::app);
  out << to_text(Json{{"from", std::string(from)}, {"record", record}}) << '\n';
  return static_cast<bool>(out.flush());
}

}  // namespace

// The `window.__tk_emit &&` guard makes a page that has not set up its hook ignore the event
// instead of throwing.
std::string emit_script(std::string_view event, const Json& payload) {
  // JSON texts are valid script expressions, so nothing the payload holds can
  // escape its argument position.
  return "window.__tk_emit && window.__tk_emit(" + to_text(Json(std::string(event))) + ", " +
         to_text(payload) + ");";
}

// Built once on the first call; the entry with an empty id and text stands for a separator.
const std::vector<TrayItem>& tray_menu() {
  static const std::vector<TrayItem> items = {
      {"open", "Открыть trelk"},
      {"boost", "Ускорение вкл / выкл (Alt+B)"},
      {"", ""},
      {"quit", "Выйти полностью"},
  };
  return items;
}

DesktopFlags read_desktop_flags(const std::vector<std::string>& args) {
  // A flag counts only as an exact argument, so "--minimized=1" does not match.
  return {has_flag(args, "--minimized"), has_flag(args, "--overlay-demo")};
}

DesktopShell::DesktopShell(App& app, WindowHost& host, ShellFacilities facilities)
    : app_(app), host_(host), poster_(host.poster()), facilities_(std::move(facilities)) {
  // Registering here lets the dispatcher handlers from install_desktop_commands reach this shell;
  // the destructor clears the pointer only if it still points here.
  app_.desktop = this;
}

DesktopShell::~DesktopShell() {
  // The demo thread's posts capture `this`, so it is stopped and joined before the shell goes
  // away.
  if (demo_.joinable()) {
    demo_.request_stop();
    demo_.join();
  }
  if (app_.desktop == this) app_.desktop = nullptr;
}

void DesktopShell::post(Task task) {
  // The weak copy of alive_ makes the task run only if the shell still exists when the window
  // thread reaches it.
  std::weak_ptr<int> alive = alive_;
  poster_([alive, task = std::move(task)] {
    if (alive.lock()) task();
  });
}

void DesktopShell::handle_message(std::string_view from, const Json& message, Reply reply) {
  auto cmd = string_member(message, "cmd");
  // A `cmd` string can only come from an object, so the find on `message` below is valid.
  if (!cmd) {
    reply(CommandResult::failure("bridge message without a `cmd` string"));
    return;
  }
  const Json* args = &kEmptyArgs;
  // A missing or null args member becomes the empty object, so handlers never receive null args.
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) args = &*it;

  // A facility either answers through its returned result or sets `replied` and answers later from
  // the pool; the flag keeps the placeholder from going out as a second reply.
  if (cmd->rfind("shell:", 0) == 0) {
    bool replied = false;
    auto result = facility(from, *cmd, *args, reply, replied);
    if (!replied) reply(std::move(result));
    return;
  }
  // Synchronous commands reply before invoke returns, on this thread; asynchronous
  // ones reply from the pool and are moved back here.
  const auto window_thread = std::this_thread::get_id();
  std::weak_ptr<int> alive = alive_;
  Poster poster = poster_;
  app_.dispatcher.invoke(*cmd, *args, [window_thread, alive, poster, reply](CommandResult result) {
    // Replies made on the window thread go out at once; replies from a pool thread are posted
    // back, and are dropped if the shell is gone by then.
    if (std::this_thread::get_id() == window_thread) {
      reply(std::move(result));
      return;
    }
    poster([alive, reply, result = std::move(result)]() mutable {
      if (alive.lock()) reply(std::move(result));
    });
  });
}

void DesktopShell::on_pool(std::function<CommandResult()> work, Reply reply) {
  std::weak_ptr<int> alive = alive_;
  Poster poster = poster_;
  app_.pool.submit([work = std::move(work), reply = std::move(reply), alive, poster] {
    // Starts as a generic failure, so a `work` that throws still produces exactly one reply.
    CommandResult result = CommandResult::failure("Системная ошибка");
    try {
      result = work();
    } catch (...) {
    }
    poster([alive, reply, result = std::move(result)]() mutable {
      if (alive.lock()) reply(std::move(result));
    });
  });
}

CommandResult DesktopShell::facility(std::string_view from, std::string_view name, const Json& args,
                                     const Reply& reply, bool& replied) {
  const Json null(nullptr);
  // Hands `work` to the pool and marks the request as answered; the null it returns is only a
  // placeholder, which handle_message discards.
  auto later = [&](std::function<CommandResult()> work) {
    replied = true;
    on_pool(std::move(work), reply);
    return CommandResult(null);
  };
  if (name == "shell:minimize") {
    host_.minimize(from);
    return null;
  }
  if (name == "shell:toggle_maximize") {
    host_.toggle_maximize(from);
    return null;
  }
  if (name == "shell:start_drag") {
    host_.start_drag(from);
    return null;
  }
  if (name == "shell:close") {
    // With hide-on-close on, the window is only hidden and stays alive; otherwise the host
    // destroys it.
    if (on_close_request(from)) host_.destroy(from);
    return null;
  }
  if (name == "shell:emit") {
    auto window = string_member(args, "window");
    auto event = string_member(args, "event");
    if (!window)
      return CommandResult::failure(facility_args_error(name, "window", "a string"),
                                    ErrorKind::BadInput);
    if (!event)
      return CommandResult::failure(facility_args_error(name, "event", "a string"),
                                    ErrorKind::BadInput);
    auto payload = args.find("payload");
    // A missing payload is sent as null; emit_to skips windows that do not exist.
    emit_to(*window, *event, payload == args.end() ? null : *payload);
    return null;
  }
  if (name == "shell:autostart") {
    // Only an object can carry `enable`; any other args, an array for instance, take the bad-input
    // path.
    auto enable = args.is_object() ? args.find("enable") : args.end();
    if (enable == args.end() || !enable->is_boolean()) {
      return CommandResult::failure(facility_args_error(name, "enable", "a boolean"),
                                    ErrorKind::BadInput);
    }
    if (!facilities_.set_autostart) return CommandResult::failure(not_built_error(name));
    const bool on = enable->get<bool>();
    // The callback and the boolean are copied into the pool task, so the task does not read
    // facilities_ later.
    return later([set = facilities_.set_autostart, on]() -> CommandResult {
      if (auto failed = set(on); !failed.empty()) return CommandResult::failure(failed);
      return Json(nullptr);
    });
  }
  if (name == "shell:desktop_caps") {
    // With no callback the answer is null, which the page takes to mean that everything is
    // available.
    if (!facilities_.desktop_caps) return Json(nullptr);
    return facilities_.desktop_caps();
  }
  if (name == "shell:autostart_state") {
    if (!facilities_.autostart_enabled) return Json(false);
    return later([get = facilities_.autostart_enabled]() -> CommandResult { return Json(get()); });
  }
  if (name == "shell:update_check" || name == "shell:update_download" ||
      name == "shell:update_install") {
    // Copying the shared pointer keeps the updater alive for the pool tasks that use it.
    auto updater = facilities_.updater;
    if (!updater) return CommandResult::failure(not_built_error(name));
    if (name == "shell:update_check") return later([updater] { return updater->check(); });
    auto version = string_member(args, "version");
    if (!version)
      return CommandResult::failure(facility_args_error(name, "version", "a string"),
                                    ErrorKind::BadInput);
    if (name == "shell:update_install") {
      return later([updater, v = *version] { return updater->install(v); });
    }
    auto self = this;
    std::weak_ptr<int> alive = alive_;
    Poster poster = poster_;
    // Progress goes to the main window at most every 100 ms, and always at the end.
    auto last = std::make_shared<std::chrono::steady_clock::time_point>();
    Progress progress = [self, alive, poster, last](std::uint64_t received,
                                                    std::optional<std::uint64_t> total) {
      const auto now = std::chrono::steady_clock::now();
      // A reached known total bypasses the 100 ms limit: two calls 30 ms apart send only the
      // first, unless the second completes the download.
      const bool done = total && received >= *total;
      if (!done && now - *last < std::chrono::milliseconds(100)) return;
      *last = now;
      Json payload = {{"received", received}, {"total", total ? Json(*total) : Json(nullptr)}};
      // The callback runs on the pool thread; the event itself is posted to the window thread and
      // dropped if the shell is gone.
      poster([self, alive, payload] {
        if (alive.lock()) self->emit_to(kMainWindow, kUpdateProgressEvent, payload);
      });
    };
    return later([updater, v = *version, progress] { return updater->download(v, progress); });
  }
  if (name == "shell:relaunch") {
    if (!facilities_.relaunch) return CommandResult::failure(not_built_error(name));
    // The new copy is started first, and only when that succeeds does this copy ask the app to
    // exit with code 0.
    if (auto failed = facilities_.relaunch(); !failed.empty()) {
      return CommandResult::failure(failed);
    }
    app_.request_exit(0);
    return null;
  }
  if (name == "shell:open_url") {
    auto url = string_member(args, "url");
    if (!url)
      return CommandResult::failure(facility_args_error(name, "url", "a string"),
                                    ErrorKind::BadInput);
    // Only web pages: the page must not be able to open local files or programs.
    if (!web_url(*url)) return CommandResult::failure("Можно открыть только адрес http или https");
    // The scheme is checked before the opener, so a non-web URL is refused even where opening is
    // not built.
    if (!facilities_.open_url) return CommandResult::failure(not_built_error(name));
    if (auto failed = facilities_.open_url(*url); !failed.empty()) {
      return CommandResult::failure(failed);
    }
    return null;
  }
  // With no trace file the name falls through to the unknown-facility error, like any other
  // unknown name.
  if (name == "shell:trace" && !facilities_.trace_file.empty()) {
    if (!append_trace(facilities_.trace_file, from, args)) {
      return CommandResult::failure("cannot write the trace file");
    }
    return null;
  }
  return CommandResult::failure("unknown shell facility `" + std::string(name) + "`");
}

bool DesktopShell::on_close_request(std::string_view label) {
  // True tells the caller to go on and destroy the window.
  if (!hide_on_close_) return true;
  host_.hide(label);
  return false;
}

void DesktopShell::bring_forward() {
  // Unminimize, show, then focus, so a main window that was minimized or hidden comes up and takes
  // the focus.
  host_.unminimize(kMainWindow);
  host_.show(kMainWindow);
  host_.focus(kMainWindow);
}

void DesktopShell::on_tray_item(std::string_view id) {
  if (id == "open") {
    bring_forward();
  } else if (id == "boost") {
    // The shell only broadcasts the toggle event to every window; it keeps no boost state of its
    // own.
    emit_all(kToggleBoostEvent, Json(nullptr));
  } else if (id == "quit") {
    // Quitting from the tray ends the host's loop with code 0, whatever hide-on-close is set to.
    quit(0);
  }
}

void DesktopShell::on_tray_activate() {
  bring_forward();
}

void DesktopShell::on_hotkey(Hotkey key) {
  // Alt+B toggles boost; the only other key, AltG, brings the main window forward.
  if (key == Hotkey::AltB) {
    // A test times the boost from the moment the key reached the program, not from
    // whatever pressed it.
    if (!facilities_.trace_file.empty()) {
      // Wall-clock milliseconds since the epoch; a trace record that fails to write is ignored,
      // and the event is still sent.
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      append_trace(
          facilities_.trace_file, "shell",
          Json{{"hotkey", "alt_b"},
               {"at", static_cast<std::uint64_t>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(now).count())}});
    }
    emit_all(kToggleBoostEvent, Json(nullptr));
  } else {
    bring_forward();
  }
}

void DesktopShell::quit(int code) {
  host_.quit(code);
}

void DesktopShell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  // A script for a window that does not exist is skipped, not sent.
  if (host_.exists(label)) host_.run_script(label, emit_script(event, payload));
}

void DesktopShell::emit_all(std::string_view event, const Json& payload) {
  // The script is built once and run in each window the host lists.
  const auto script = emit_script(event, payload);
  for (const auto& label : host_.windows()) host_.run_script(label, script);
}

CommandResult DesktopShell::overlay_place(std::uint8_t corner, bool visible) {
  // Without an overlay window the request succeeds and does nothing.
  if (!host_.exists(kOverlayWindow)) return Json(nullptr);
  if (!visible) {
    host_.hide(kOverlayWindow);
    return Json(nullptr);
  }
  // If either the work area or the outer size cannot be read, the overlay stays where it is and an
  // error is returned.
  auto area = host_.work_area(kOverlayWindow);
  if (!area) return CommandResult::failure("Не удалось определить монитор");
  auto size = host_.outer_size(kOverlayWindow);
  if (!size) return CommandResult::failure("Не удалось узнать размер окна");
  const auto at = overlay_position(corner, *area, size->width, size->height);
  if (auto failed = host_.move(kOverlayWindow, at); !failed.empty()) {
    return CommandResult::failure(failed);
  }
  // The overlay is shown only after a successful move, then kept on top and made click-through so
  // that it lets clicks pass to what is beneath it.
  host_.show(kOverlayWindow);
  host_.set_always_on_top(kOverlayWindow);
  host_.set_click_through(kOverlayWindow);
  return Json(nullptr);
}

void DesktopShell::start_demo_feed(DemoTiming timing) {
  // A second call while the feed is running does nothing.
  if (demo_.joinable()) return;
  demo_ = std::jthread([this, timing](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    // Waits `d` on a private condition variable that nothing notifies, so the wait ends at the
    // timeout or as soon as a stop is requested.
    auto pause = [&](std::chrono::milliseconds d) {
      std::unique_lock lock(m);
      return !cv.wait_for(lock, stop, d, [] { return false; });
    };
    if (!pause(timing.first)) return;
    // Corner 1 is the top right, as overlay_position reads it; the placement is queued before any
    // data.
    post([this] { overlay_place(1, true); });
    const Json data = {{"phase", "boosted"}, {"ping", 38},    {"direct", 61},
                       {"node", "FRA-1"},    {"opacity", 80}, {"corner", 1}};
    // Sends `count` updates: the first right after placement, the rest `interval` apart. A count
    // of zero or less sends none.
    for (int i = 0; i < timing.count; ++i) {
      if (i > 0 && !pause(timing.interval)) return;
      post([this, data] { emit_to(kOverlayWindow, kOverlayEvent, data); });
    }
  });
}

void install_desktop_commands(App& app) {
  // Each handler looks up app.desktop on every call, so it answers null when no shell exists.
  app.dispatcher.set_handler("overlay_place", [&app](const Args& args) -> CommandResult {
    if (!app.desktop) return Json(nullptr);
    return app.desktop->overlay_place(args.u8("corner"), args.boolean("visible"));
  });
  app.dispatcher.set_handler("set_tray_status", [&app](const Args& args) -> CommandResult {
    if (app.desktop) app.desktop->set_tray_status(args.str("text"));
    return Json(nullptr);
  });
  app.dispatcher.set_handler("set_hide_on_close", [&app](const Args& args) -> CommandResult {
    if (app.desktop) app.desktop->set_hide_on_close(args.boolean("value"));
    return Json(nullptr);
  });
  // Quit asks the app to exit instead of ending the host's loop directly.
  app.dispatcher.set_handler("quit", [&app](const Args&) -> CommandResult {
    app.request_exit(0);
    return Json(nullptr);
  });
}

Json reply_envelope(const CommandResult& result) {
  if (!result)
    return Json{{"error", result.error()}, {"kind", std::string(kind_name(result.kind()))}};
  return Json{{"ok", result.value()}};
}

Json page_config(const std::function<std::optional<std::string>(const char*)>& env,
                 std::string_view os) {
  Json config = Json::object();
  config["os"] = std::string(os);
  // Copies an environment variable into the config only when it is set and not empty.
  auto put = [&](const char* var, const char* key) {
    if (auto v = env(var); v && !v->empty()) config[key] = *v;
  };
  put("TRELK_API_BASE", "apiBase");
  put("TRELK_API_BASE_ALT", "apiBaseAlt");
  put("TRELK_CA_FILE", "caFile");
  // The page learns only that a trace file exists, not its path.
  if (auto trace = env("TRELK_TRACE_FILE"); trace && !trace->empty()) config["trace"] = true;
  if (auto path = env("TRELK_NODES"); path && !path->empty()) {
    std::ifstream in(*path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The catalogue is added only when the file was read and parses as JSON; otherwise `nodes` is
    // left out, with no error.
    if (auto nodes = parse_json(text.str()); in && nodes) config["nodes"] = std::move(*nodes);
  }
  return config;
}

std::string page_config_script(const Json& config) {
  // A frozen object on a property that is neither writable nor configurable stops page scripts
  // from replacing or editing the config.
  return "Object.defineProperty(window, '__tk_config', {value: Object.freeze(" + to_text(config) +
         "), writable: false, configurable: false});";
}

std::string autostart_entry(const std::string& executable) {
  // Exec quoting of the desktop entry format: the whole path in double quotes with
  // ", `, $ and \ escaped; then the value's own backslash escaping; % doubled.
  std::string quoted = "\"";
  for (char c : executable) {
    // Example: /opt/x$y becomes "/opt/x\$y" here, and the second pass doubles that backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  for (char c : quoted) {
    if (c == '\\') {
      exec += "\\\\";
    } else if (c == '%') {
      // A % in the path, as in /a%b, is written as /a%%b.
      exec += "%%";
    } else {
      exec += c;
    }
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=trelk\n"
         "Exec=" +
         exec +
         " --minimized\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace trelk
