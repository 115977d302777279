#include "platform/linux_desktop/desktop_linux.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <gtk-layer-shell.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>

#include "platform/linux/linux_platform.hpp"
#include "platform/linux/update_install_linux.hpp"
#include "platform/linux_desktop/desktop_support_linux.hpp"

namespace trelk {

namespace {

constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://ui/";
constexpr const char* kHandler = "tk";

template <typename T>
struct GFree {
  void operator()(T* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree<char>>;

bool is_app_uri(const char* uri) {
  return uri && std::strncmp(uri, kOrigin, std::strlen(kOrigin)) == 0;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto assets = *static_cast<std::span<const Asset>*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = is_app_uri(uri) && path ? find_asset(assets, path) : nullptr;
  if (!asset) {
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
    return;
  }
  // The bytes live in the executable; the stream borrows them.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  const std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// One pending reply to the page; answered at most once, released on every path.
struct PendingReply {
  // Takes a reference on the reply, the message and the message's JS context; the destructor drops
  // all three, so copying is forbidden to keep each unref paired with one ref.
  PendingReply(WebKitScriptMessageReply* r, JSCValue* message)
      : reply(webkit_script_message_reply_ref(r)),
        message(JSC_VALUE(g_object_ref(message))),
        context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  WebKitScriptMessageReply* reply;
  JSCValue* message;
  JSCContext* context;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(message);
    g_object_unref(context);
  }
};

// Serialises the result's envelope to JSON text and parses it back in the page's context. If that
// parse yields nothing, the page gets an error message in place of a value, so the request does
// not hang.
void answer(PendingReply& pending, const CommandResult& result) {
  const auto text = to_text(reply_envelope(result));
  JSCValue* value = jsc_value_new_from_json(pending.context, text.c_str());
  if (!value) {
    webkit_script_message_reply_return_error_message(pending.reply, "Системная ошибка");
    return;
  }
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The executable's path as it was when the program started: after an update the
// relaunch must start the new file at that path.
std::string own_executable() {
  auto path = LinuxShell().executable_path();
  return path ? path.value() : std::string();
}

#ifndef TRELK_UPDATE_KEY
#define TRELK_UPDATE_KEY ""
#endif
#ifndef TRELK_UPDATE_URL
#define TRELK_UPDATE_URL "https://trelk.app/updates/latest.json"
#endif

// Returns null when updates cannot be offered. The environment overrides the built-in endpoint and
// key. The install callback looks up the executable's path again each time it runs.
std::shared_ptr<Updater> make_updater() {
  UpdaterConfig config;
  config.endpoint = env_value("TRELK_UPDATE_URL").value_or(TRELK_UPDATE_URL);
  config.public_key = env_value("TRELK_UPDATE_KEY").value_or(TRELK_UPDATE_KEY);
  config.current_version = TRELK_VERSION;
  config.platform = "linux-x86_64";
  config.package_manager = installed_from_package(own_executable());
  // Without a key nothing could be verified, so nothing is offered; a package
  // install only reports a newer version and verifies nothing.
  if (config.public_key.empty() && !config.package_manager) return nullptr;
  // The download is the program folder's set of files: the module and the driver
  // library must match the executable they come with.
  return std::make_shared<Updater>(std::move(config), http_get, [](const std::string& bytes) {
    return install_program_files(own_executable(), bytes);
  });
}

}  // namespace

// Per-window record: `window` stays null until a GtkWindow is made for the view, and `owner` lets
// the C signal callbacks reach the desktop.
struct GtkDesktop::Win {
  GtkDesktop* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

GtkDesktop::GtkDesktop(App& app, GtkDesktopOptions options)
    : app_(app), options_(std::move(options)) {}

// Order matters here: the shell is reset before the windows are destroyed, so `forget` (which
// tests `shell_`) does not call `quit` during teardown. `request_exit` is replaced because its old
// lambda holds the shell's raw pointer.
GtkDesktop::~GtkDesktop() {
  portal_.reset();
  shell_.reset();
  app_.request_exit = [](int) {};
  instance_.release();
  ungrab_hotkeys();
  if (tray_) g_object_unref(tray_);
  if (tray_menu_) gtk_widget_destroy(tray_menu_);
  while (!windows_.empty()) destroy(windows_.begin()->first);
  if (context_) g_object_unref(context_);
  if (loop_) g_main_loop_unref(loop_);
  if (!icon_dir_.empty()) {
    g_remove((icon_dir_ + "/trelk.svg").c_str());
    g_rmdir(icon_dir_.c_str());
  }
}

// Each task is moved onto the heap and queued as a one-shot idle source on the default main
// context; the destroy notify deletes it whether it ran or the source was dropped.
Poster GtkDesktop::poster() {
  return [](Task task) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<Task*>(p))();
          return G_SOURCE_REMOVE;
        },
        new Task(std::move(task)), [](gpointer p) { delete static_cast<Task*>(p); });
  };
}

GtkDesktop::Start GtkDesktop::start(const std::vector<std::string>& args) {
  args_ = args;
  first_invoke_file_ = env_value("TRELK_FIRST_INVOKE_FILE").value_or("");
  const auto flags = read_desktop_flags(args);
  // The instance claim comes before GTK starts, so a second copy hands off to the running one and
  // returns without opening the display.
  if (!options_.instance_socket.empty() &&
      instance_.claim(options_.instance_socket) == InstanceRole::Activated) {
    return Start::OtherCopyActivated;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "trelk: cannot open the display\n";
    return Start::Failed;
  }

  ShellFacilities facilities;
  facilities.set_autostart = [](bool on) { return set_autostart(own_executable(), on); };
  facilities.autostart_enabled = [] { return autostart_enabled(); };
  // Only records the request; `run` starts the new copy after the loop ends and the instance
  // socket is released.
  facilities.relaunch = [this] {
    relaunch_ = true;
    return std::string();
  };
  facilities.open_url = [](const std::string& url) -> std::string {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "open failed";
      g_clear_error(&error);
      return text;
    }
    return {};
  };
  facilities.updater = make_updater();
  facilities.trace_file = env_value("TRELK_TRACE_FILE").value_or("");
  facilities.desktop_caps = [this] { return desktop_caps(); };
  shell_ = std::make_unique<DesktopShell>(app_, *this, std::move(facilities));
  DesktopShell* shell = shell_.get();
  // An exit request is posted to the shell rather than handled in place, so `quit` runs as a
  // posted task even when the request comes from elsewhere.
  app_.request_exit = [shell](int code) { shell->post([shell, code] { shell->quit(code); }); };

  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context_, kScheme, serve_asset, &options_.assets, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  if (!create_main()) return Start::Failed;

  DesktopSetupSteps steps;
  if (options_.hotkeys) steps.register_hotkeys = [this] { grab_hotkeys(); };
  if (options_.tray) {
    steps.create_tray = [this] {
      create_tray();
      return true;
    };
  }
  steps.create_overlay = [this] { create_overlay(); };
  steps.demo = options_.demo;
  if (!run_desktop_setup(app_, *shell_, *this, flags, steps)) return Start::Failed;
  // Listening starts only after setup succeeds; a later copy's activation then brings this one
  // forward.
  instance_.listen([shell] { shell->bring_forward(); });
  return Start::Running;
}

// The loop is created on first use, and `quitting_` skips it entirely when `quit` was already
// called during start-up.
int GtkDesktop::run() {
  if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
  // A session that ends sends SIGTERM (a terminal's Ctrl+C, SIGINT): the app ends
  // as when the player quits, so the boost's tunnel goes down with it instead of
  // staying up in the service.
  auto on_signal = +[](gpointer self) -> gboolean {
    static_cast<GtkDesktop*>(self)->app_.request_exit(0);
    // Returning G_SOURCE_CONTINUE keeps the handler installed, so a repeated signal repeats the
    // exit request.
    return G_SOURCE_CONTINUE;
  };
  const guint term = g_unix_signal_add(SIGTERM, on_signal, this);
  const guint interrupt = g_unix_signal_add(SIGINT, on_signal, this);
  if (!quitting_) g_main_loop_run(loop_);
  g_source_remove(term);
  g_source_remove(interrupt);
  // Released before the spawn: the new copy must find the socket free to become the first
  // instance.
  instance_.release();
  if (relaunch_) {
    // The single-instance socket is gone, so the new copy becomes the first one.
    auto exe = own_executable();
    std::vector<std::string> argv = {exe};
    for (auto& a : relaunch_arguments(args_)) argv.push_back(std::move(a));
    std::vector<char*> c_argv;
    // `data()` of each non-const string gives the writable char* that g_spawn_async takes; `argv`
    // outlives the call.
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    g_spawn_async(nullptr, c_argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                  nullptr);
  }
  return exit_code_;
}

WebKitWebView* GtkDesktop::new_view(const std::string& label, WebKitWebView* related) {
  // Each view gets its own content manager so a message says which window sent it;
  // the related view still shares the main view's web process.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The name must match the "::tk" detail of the signal connected below; with a null world it is
  // registered in the default script world.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
  const char* allow[] = {"app://ui/*", nullptr};
  // Replies reach the page as envelopes ({ok} or {error, kind}); the page's bridge
  // is the one place that unwraps them.
  const auto scripts = page_config_script(page_config(env_value, "linux"));
  WebKitUserScript* script =
      webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  // A related view joins the web process of `related`, and the web context comes with it, so only
  // the first view names `context_`.
  GObject* object = related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                    "user-content-manager", ucm, nullptr))
                            : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                    "user-content-manager", ucm, nullptr));
  // The view now holds the content manager; the signal below is connected on `ucm` after this
  // unref, which relies on that hold.
  g_object_unref(ucm);
  auto* view = WEBKIT_WEB_VIEW(object);

  auto win = std::make_unique<Win>();
  win->owner = this;
  win->label = label;
  win->view = view;
  Win* raw = win.get();
  // Assigning to an existing label replaces and frees its record while its signals still point at
  // it, so each label is meant to be created once.
  windows_[label] = std::move(win);

  g_signal_connect(ucm, "script-message-with-reply-received::tk",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                     auto* w = static_cast<Win*>(data);
                     // The view's current URI is checked on every message, so a page that somehow
                     // left the app origin cannot reach the shell; a message that arrives after
                     // the shell is gone is refused too.
                     if (!is_app_uri(webkit_web_view_get_uri(w->view)) || !w->owner->shell_) {
                       webkit_script_message_reply_return_error_message(reply, "not allowed");
                       return TRUE;
                     }
                     // Only the first message does this: `mark_first_invoke` clears the file name.
                     if (!w->owner->first_invoke_file_.empty()) w->owner->mark_first_invoke();
                     GString_ text(jsc_value_to_json(value, 0));
                     // Unconvertible values become JSON null and are still passed on, so the shell
                     // decides how to reject them.
                     auto message = parse_json(text ? text.get() : "null");
                     // The reply is built in the context of the message, kept alive
                     // (with the message) until it is answered.
                     auto pending = std::make_shared<PendingReply>(reply, value);
                     // The pending reply is captured by shared pointer, so the references are
                     // released when the last copy of the callback goes, whether or not it was
                     // ever called.
                     w->owner->shell_->handle_message(
                         w->label, message ? *message : Json(nullptr),
                         [pending](CommandResult result) { answer(*pending, result); });
                     return TRUE;
                   }),
                   raw);
  // Only the embedded pages may load in a window; links elsewhere are dropped.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) -> gboolean {
                     // Response decisions (whether to display a resource) fall through to WebKit's
                     // default handling.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     auto* request = webkit_navigation_action_get_request(action);
                     // Only same-view navigations to the app origin proceed; a new-window request
                     // is ignored even for an app page, as is every other URI.
                     if (is_app_uri(webkit_uri_request_get_uri(request)) &&
                         type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       return FALSE;
                     }
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);
  // Without this a crashed page process leaves a blank window that never recovers
  // (the tunnel and the service go on without it): say so and load the page again.
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
        // A termination the code itself asked for is left alone; a crash or exceeding the memory
        // limit triggers a reload.
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        std::cerr << "trelk: the page of window \"" << static_cast<Win*>(data)->label
                  << "\" ended ("
                  << (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit")
                  << "); loading it again\n";
        webkit_web_view_reload(view);
      }),
      raw);
  return view;
}

// The start-up benchmark reads when the page first reached the native side: the
// monotonic clock's nanoseconds (the clock std::chrono::steady_clock reads), written
// once, whole (g_file_set_contents renames a finished file into place).
void GtkDesktop::mark_first_invoke() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto text =
      std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) + "\n";
  // A null error means a failed write is silently dropped.
  g_file_set_contents(first_invoke_file_.c_str(), text.c_str(), -1, nullptr);
  first_invoke_file_.clear();
}

bool GtkDesktop::create_main() {
  WebKitWebView* view = new_view(kMainWindow, nullptr);
  // The record `new_view` just stored; it gets its GtkWindow here so that `window(label)` stops
  // returning null.
  Win* win = windows_[kMainWindow].get();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  win->window = window;
  gtk_window_set_title(GTK_WINDOW(window), "trelk");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GdkGeometry hints{};
  hints.min_width = 1100;
  hints.min_height = 680;
  // The minimum size is enforced by the window manager via hints; the default size only applies at
  // first map.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // Undecorated: moving and maximising go through `start_drag` and `toggle_maximize`, called from
  // the page.
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  const GdkRGBA background{10 / 255.0, 10 / 255.0, 10 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &background);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                     auto* w = static_cast<Win*>(data);
                     // Returning FALSE lets GTK go on to destroy the window; TRUE keeps it open
                     // because the shell declined the close.
                     return w->owner->shell_->on_close_request(w->label) ? FALSE : TRUE;
                   }),
                   win);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* w = static_cast<Win*>(data);
                     // Removes the record, and for the main window this ends the application.
                     w->owner->forget(w->label);
                   }),
                   win);
  webkit_web_view_load_uri(view, "app://ui/index.html");
  // Decoding the SVG icon loads librsvg (about 10 ms): done once the page's web
  // process is on its way, and still before the window is realised, which is when
  // it takes the default icon.
  const Asset* icon_asset = find_asset(options_.assets, "favicon.svg");
  GdkPixbuf* icon = nullptr;
  if (icon_asset) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, icon_asset->data, icon_asset->size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The pixbuf belongs to the loader, so it is referenced before the loader is released and
      // unreferenced after GTK has taken its own reference as default icon.
      icon = gdk_pixbuf_loader_get_pixbuf(loader);
      if (icon) g_object_ref(icon);
    }
    g_object_unref(loader);
  }
  // A build without the web front end has no icon: the window goes without.
  if (icon) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  gtk_widget_show_all(window);
  return true;
}

void GtkDesktop::create_overlay() {
  // Related to the main view, so the overlay shares its web process instead of starting another
  // one.
  WebKitWebView* view = new_view(kOverlayWindow, this->view(kMainWindow));
  Win* win = windows_[kOverlayWindow].get();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  win->window = window;
  auto* w = GTK_WINDOW(window);
  gtk_window_set_title(w, "trelk overlay");
  gtk_window_set_default_size(w, 280, 48);
  gtk_window_set_resizable(w, FALSE);
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_keep_above(w, TRUE);
  // The overlay never takes keyboard focus or shows in taskbars and pagers, so showing it over a
  // game leaves input where it was.
  gtk_window_set_accept_focus(w, FALSE);
  gtk_window_set_focus_on_map(w, FALSE);
  gtk_window_set_skip_taskbar_hint(w, TRUE);
  gtk_window_set_skip_pager_hint(w, TRUE);
  gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_UTILITY);
  // Wayland lets no client place a window or keep it above others; a layer-shell
  // surface on the overlay layer is what stays above a full-screen game there. A
  // compositor without layer shell (GNOME) would show an ordinary window instead:
  // the overlay is then not offered.
  if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window))) {
    if (gtk_layer_is_supported()) {
      gtk_layer_init_for_window(w);
      gtk_layer_set_layer(w, GTK_LAYER_SHELL_LAYER_OVERLAY);
      gtk_layer_set_namespace(w, "trelk-overlay");
      gtk_layer_set_keyboard_mode(w, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
      layer_overlay_ = true;
    } else {
      // On X11 both flags stay as they were: the overlay is an ordinary keep-above window that
      // `move` positions directly.
      overlay_available_ = false;
    }
  }
  // An RGBA visual, app-paintable window and transparent view background together let the page's
  // transparent areas show what is beneath.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
    gtk_widget_set_visual(window, rgba);
  }
  gtk_widget_set_app_paintable(window, TRUE);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  // The view's own minimum is larger than the pill; the window keeps the pill's size.
  gtk_widget_set_size_request(GTK_WIDGET(view), 280, 48);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                     auto* win = static_cast<Win*>(data);
                     return win->owner->shell_->on_close_request(win->label) ? FALSE : TRUE;
                   }),
                   win);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* win = static_cast<Win*>(data);
                     win->owner->forget(win->label);
                   }),
                   win);
  webkit_web_view_load_uri(view, "app://ui/overlay.html");
  // Realised but not shown: the page loads and listens while the window stays hidden.
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(window);
}

// The icon is written as trelk.svg into a fresh temporary directory used as the indicator's theme
// path, so the icon name "trelk" resolves to it; the destructor removes both. If the directory or
// asset is missing, the indicator falls back to looking "trelk" up in the normal theme.
void GtkDesktop::create_tray() {
  const Asset* icon = find_asset(options_.assets, "favicon.svg");
  GString_ dir(g_dir_make_tmp("trelk-icon-XXXXXX", nullptr));
  if (dir && icon) {
    icon_dir_ = dir.get();
    g_file_set_contents((icon_dir_ + "/trelk.svg").c_str(),
                        reinterpret_cast<const char*>(icon->data), static_cast<gssize>(icon->size),
                        nullptr);
  }
  AppIndicator* indicator =
      app_indicator_new(kTrayId, "trelk", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!icon_dir_.empty()) app_indicator_set_icon_theme_path(indicator, icon_dir_.c_str());
  app_indicator_set_title(indicator, kTrayTooltip);
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : tray_menu()) {
    // An item with an empty id stands for a separator.
    if (item.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    // The id is copied onto the menu item and freed with it, so one shared callback can tell items
    // apart.
    g_object_set_data_full(G_OBJECT(entry), "tk-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
                       auto* self = static_cast<GtkDesktop*>(data);
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tk-id"));
                       if (self->shell_ && id) self->shell_->on_tray_item(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  tray_menu_ = menu;
  // The menu is floating after creation; sinking it gives this object the reference the destructor
  // releases with gtk_widget_destroy.
  g_object_ref_sink(tray_menu_);
  tray_ = G_OBJECT(indicator);
}

namespace {

// Root-window X event filter: a press of B or G with Alt as the only counted modifier goes to the
// shell and is swallowed; everything else passes on.
GdkFilterReturn hotkey_filter(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress) return GDK_FILTER_CONTINUE;
  // Caps Lock and Num Lock do not count as modifiers.
  const unsigned mods = event->xkey.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
  if (mods != Mod1Mask) return GDK_FILTER_CONTINUE;
  Display* display = event->xkey.display;
  if (event->xkey.keycode == XKeysymToKeycode(display, XK_b)) {
    self->shell().on_hotkey(Hotkey::AltB);
    return GDK_FILTER_REMOVE;
  }
  if (event->xkey.keycode == XKeysymToKeycode(display, XK_g)) {
    self->shell().on_hotkey(Hotkey::AltG);
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace

void GtkDesktop::grab_hotkeys() {
  GdkDisplay* gdisplay = gdk_display_get_default();
  // Wayland has no global grabs: the desktop portal binds them, if it can.
  if (GDK_IS_WAYLAND_DISPLAY(gdisplay)) return bind_portal_shortcuts();
  if (!GDK_IS_X11_DISPLAY(gdisplay)) return;
  // Reported as X11 keys before any grab is tried, so the capability stays even if another program
  // holds a combination.
  hotkeys_ = Json{{"mode", "x11"}, {"keys", {{"toggle-boost", "Alt+B"}, {"show-window", "Alt+G"}}}};
  Display* display = GDK_DISPLAY_XDISPLAY(gdisplay);
  const Window root = DefaultRootWindow(display);
  for (KeySym sym : {XK_b, XK_g}) {
    const int code = XKeysymToKeycode(display, sym);
    if (code == 0) continue;
    // X grabs match the exact modifier state, so each key is grabbed four times, with LockMask,
    // Mod2Mask, both or neither added to Alt; that makes it fire whatever the lock keys' state.
    for (unsigned extra : {0u, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask),
                           static_cast<unsigned>(LockMask | Mod2Mask)}) {
      // Another program holding the combination makes the grab fail (BadAccess);
      // that key then simply does not work here.
      gdk_x11_display_error_trap_push(gdisplay);
      XGrabKey(display, code, Mod1Mask | extra, root, False, GrabModeAsync, GrabModeAsync);
      // Only grabs that succeeded are recorded, so `ungrab_hotkeys` releases exactly those: at
      // most eight pairs.
      if (gdk_x11_display_error_trap_pop(gdisplay) == 0)
        grabs_.emplace_back(code, Mod1Mask | extra);
    }
  }
  // Installed even when no grab succeeded; `filter_installed_` lets the ungrab remove it once.
  gdk_window_add_filter(gdk_get_default_root_window(), hotkey_filter, this);
  filter_installed_ = true;
}

void GtkDesktop::bind_portal_shortcuts() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // A missing session bus leaves the hotkey mode as it was and binds nothing.
  g_clear_error(&error);
  if (!bus) return;
  // "pending" until the portal answers; the result callback then replaces it with "portal" and the
  // bound triggers, or "none", and pushes the new capabilities to the main window.
  hotkeys_ = Json{{"mode", "pending"}};
  std::vector<PortalShortcut> shortcuts = {
      {"toggle-boost", "Ускорение вкл / выкл", "ALT+b"},
      {"show-window", "Открыть trelk", "ALT+g"},
  };
  portal_ = std::make_unique<PortalShortcuts>(
      bus, std::move(shortcuts),
      [this](const std::string& id) {
        // Activations arriving after the shell is gone are dropped.
        if (!shell_) return;
        if (id == "toggle-boost") shell_->on_hotkey(Hotkey::AltB);
        if (id == "show-window") shell_->on_hotkey(Hotkey::AltG);
      },
      [this](bool ok, const std::map<std::string, std::string>& triggers) {
        if (!ok) {
          hotkeys_ = Json{{"mode", "none"}};
        } else {
          Json keys = Json::object();
          for (const auto& [id, trigger] : triggers) keys[id] = trigger;
          hotkeys_ = Json{{"mode", "portal"}, {"keys", std::move(keys)}};
        }
        caps_changed();
      });
  g_object_unref(bus);
  portal_->start();
}

// Read by the shell through `facilities.desktop_caps` and pushed again by `caps_changed`, so the
// page sees hotkey mode changes after start-up.
Json GtkDesktop::desktop_caps() const {
  return Json{{"hotkeys", hotkeys_}, {"overlay", overlay_available_}};
}

void GtkDesktop::caps_changed() {
  if (shell_) shell_->emit_to(kMainWindow, kDesktopCapsEvent, desktop_caps());
}

void GtkDesktop::ungrab_hotkeys() {
  if (filter_installed_) {
    gdk_window_remove_filter(gdk_get_default_root_window(), hotkey_filter, this);
    filter_installed_ = false;
  }
  // An empty list means no X11 grabs (Wayland or nothing succeeded), so the X display is not
  // touched.
  if (grabs_.empty()) return;
  GdkDisplay* gdisplay = gdk_display_get_default();
  Display* display = GDK_DISPLAY_XDISPLAY(gdisplay);
  gdk_x11_display_error_trap_push(gdisplay);
  for (auto [code, mods] : grabs_) XUngrabKey(display, code, mods, DefaultRootWindow(display));
  // Errors from keys already released are trapped and ignored; the flush sends the ungrabs before
  // the trap is popped.
  XFlush(display);
  gdk_x11_display_error_trap_pop_ignored(gdisplay);
  grabs_.clear();
}

GtkWindow* GtkDesktop::window(std::string_view label) {
  auto it = windows_.find(label);
  // Null both for an unknown label and for a view that has no GtkWindow yet.
  return it == windows_.end() || !it->second->window ? nullptr : GTK_WINDOW(it->second->window);
}

WebKitWebView* GtkDesktop::view(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->view;
}

std::vector<std::string> GtkDesktop::windows() {
  std::vector<std::string> out;
  for (const auto& [label, win] : windows_) out.push_back(label);
  return out;
}

void GtkDesktop::show(std::string_view label) {
  // The overlay is never shown where it would be an ordinary window on Wayland.
  if (label == kOverlayWindow && !overlay_available_) return;
  auto* w = window(label);
  if (!w) return;
  gtk_widget_show(GTK_WIDGET(w));
}

void GtkDesktop::hide(std::string_view label) {
  auto* w = window(label);
  if (!w) return;
  gtk_widget_hide(GTK_WIDGET(w));
}

void GtkDesktop::minimize(std::string_view label) {
  if (auto* w = window(label)) gtk_window_iconify(w);
}

void GtkDesktop::unminimize(std::string_view label) {
  if (auto* w = window(label)) gtk_window_deiconify(w);
}

void GtkDesktop::focus(std::string_view label) {
  auto* w = window(label);
  if (!w) return;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  // A server timestamp makes the window manager accept the request as fresh.
  const guint32 when = gw && GDK_IS_X11_WINDOW(gw) ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(w, when);
}

void GtkDesktop::toggle_maximize(std::string_view label) {
  auto* w = window(label);
  if (!w) return;
  if (gtk_window_is_maximized(w)) {
    gtk_window_unmaximize(w);
  } else {
    gtk_window_maximize(w);
  }
}

void GtkDesktop::start_drag(std::string_view label) {
  auto* w = window(label);
  if (!w) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Starts a window-manager move as if button 1 was pressed at the pointer's current root
  // position.
  gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
}

void GtkDesktop::destroy(std::string_view label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  if (GtkWidget* w = it->second->window) {
    gtk_widget_destroy(w);  // "destroy" forgets the entry
  } else {
    // A view that never got a window has no "destroy" signal to remove it, so it is forgotten
    // directly.
    forget(std::string(label));
  }
}

void GtkDesktop::forget(const std::string& label) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // The record is moved out and erased first, so the map no longer holds it when `quit` runs or
  // when this is called again for the same label.
  auto win = std::move(it->second);
  windows_.erase(it);
  // A view never packed into a window is still floating: sinking then unreferencing it is what
  // frees it.
  if (!win->window && win->view) g_object_ref_sink(win->view), g_object_unref(win->view);
  // Without its main window the application has nothing left to show: it ends.
  if (label == kMainWindow && shell_ && !quitting_) quit(0);
}

// Picks the primary monitor, else the monitor showing the window, else the first one. Results are
// in device pixels: a 1920×1080 work area at scale 2 comes back as 3840×2160 with scale 2.0.
std::optional<WorkArea> GtkDesktop::work_area(std::string_view label) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) {
    auto* w = window(label);
    GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    if (gw) monitor = gdk_display_get_monitor_at_window(display, gw);
  }
  if (!monitor && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (!monitor) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_workarea(monitor, &r);
  const int s = gdk_monitor_get_scale_factor(monitor);
  return WorkArea{r.x * s, r.y * s, r.width * s, r.height * s, static_cast<double>(s)};
}

std::optional<WindowSize> GtkDesktop::outer_size(std::string_view label) {
  auto* w = window(label);
  if (!w) return std::nullopt;
  int width = 0;
  int height = 0;
  // GTK reports logical pixels; multiplying by the widget's scale gives the device pixels that
  // `work_area` and `move` also use.
  gtk_window_get_size(w, &width, &height);
  const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  return WindowSize{width * s, height * s};
}

std::string GtkDesktop::move(std::string_view label, WindowPoint to) {
  auto* w = window(label);
  if (!w) return "Окно не найдено";
  if (label == kOverlayWindow && layer_overlay_) {
    place_layer_surface(w, to);
    return {};
  }
  // `to` is in device pixels; dividing by the scale, at least 1, gives the logical position that
  // gtk_window_move takes.
  const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
  gtk_window_move(w, to.x / s, to.y / s);
  return {};
}

// A layer surface is placed by the compositor, against the edges it is anchored
// to: anchor it to the two edges nearest the asked-for spot, with the distances to
// them as margins, which puts it where the move would have.
void GtkDesktop::place_layer_surface(GtkWindow* w, WindowPoint to) {
  auto area = work_area(kOverlayWindow);
  auto size = outer_size(kOverlayWindow);
  if (!area || !size) return;
  const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
  const int left = to.x - area->x;
  const int right = area->x + area->width - (to.x + size->width);
  const int top = to.y - area->y;
  const int bottom = area->y + area->height - (to.y + size->height);
  // Ties go left and top. Example: area x 0, width 1920, overlay width 280, `to.x` 1600 gives left
  // 1600 and right 40, so it anchors right with a margin of 40/s.
  const bool on_left = left <= right;
  const bool on_top = top <= bottom;
  gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_LEFT, on_left);
  gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_RIGHT, !on_left);
  gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_TOP, on_top);
  gtk_layer_set_anchor(w, GTK_LAYER_SHELL_EDGE_BOTTOM, !on_top);
  // Margins are set in logical pixels, so the device-pixel distances are divided by the scale.
  gtk_layer_set_margin(w, on_left ? GTK_LAYER_SHELL_EDGE_LEFT : GTK_LAYER_SHELL_EDGE_RIGHT,
                       (on_left ? left : right) / s);
  gtk_layer_set_margin(w, on_top ? GTK_LAYER_SHELL_EDGE_TOP : GTK_LAYER_SHELL_EDGE_BOTTOM,
                       (on_top ? top : bottom) / s);
}

void GtkDesktop::set_always_on_top(std::string_view label) {
  if (label == kOverlayWindow && layer_overlay_) return;  // the overlay layer is above all
  if (auto* w = window(label)) gtk_window_set_keep_above(w, TRUE);
}

// An empty input shape makes every pointer event pass through the window to what lies beneath.
void GtkDesktop::set_click_through(std::string_view label) {
  auto* w = window(label);
  if (!w) return;
  cairo_region_t* empty = cairo_region_create();
  gtk_widget_input_shape_combine_region(GTK_WIDGET(w), empty);
  cairo_region_destroy(empty);
}

void GtkDesktop::run_script(std::string_view label, const std::string& script) {
  // Fire and forget: no callback is given, so results and script errors are dropped.
  if (auto* v = view(label)) {
    webkit_web_view_evaluate_javascript(v, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
}

void GtkDesktop::set_tray_tooltip(const std::string& text) {
  // Status notifier hosts show the title where other trays show a tooltip.
  if (tray_) app_indicator_set_title(APP_INDICATOR(tray_), text.c_str());
}

// Safe to call before `run`: the flag makes `run` skip the loop, and with no loop yet only the
// code and flag are stored.
void GtkDesktop::quit(int code) {
  exit_code_ = code;
  quitting_ = true;
  if (loop_) g_main_loop_quit(loop_);
}

}  // namespace trelk
