/*
 * Drives the desktop's windows under X: the main window and its page, hiding to the tray on close,
 * the global Alt+B hotkey, the overlay demo feed and its placement, reloading after the page
 * process is killed, and handing a second launch over to the first copy. Each test starts the
 * desktop through the DesktopTest fixture and checks it by pumping the main loop until a condition
 * holds. The helpers read pixels and positions back from the X server, build the page-bridge
 * script that unwraps a command's reply, and walk /proc to find the WebKit page processes this
 * test started.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "desktop_fixture.hpp"

namespace trelk {
namespace {

using DesktopWindows = DesktopTest;

// Distinct colours of the window's pixels as X shows them, sampled on a grid.
std::size_t colours_on_screen(GtkWindow* window) {
  // A window that has not been realised has no GdkWindow and counts as zero colours.
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gw) return 0;
  const int w = gdk_window_get_width(gw);
  const int h = gdk_window_get_height(gw);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gw, 0, 0, w, h);
  if (!shot) return 0;
  std::set<std::uint32_t> colours;
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  // A step of 4 in both directions samples one pixel in 16; a 1280×800 window gives 320×200 =
  // 64000 samples.
  for (int y = 0; y < h; y += 4) {
    for (int x = 0; x < w; x += 4) {
      const guchar* p = pixels + y * stride + x * channels;
      // Packs RGB into 24 bits and ignores any alpha channel; for example (255, 0, 0) becomes
      // 0xFF0000.
      colours.insert((p[0] << 16) | (p[1] << 8) | p[2]);
    }
  }
  g_object_unref(shot);
  return colours.size();
}

// Where the X server has the window, which it keeps while the window is hidden.
WindowPoint position_of(GtkWindow* window) {
  int x = 0;
  int y = 0;
  // Root-window coordinates; stays at (0, 0) when the window has no GdkWindow.
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window))) gdk_window_get_origin(gw, &x, &y);
  return {x, y};
}

// The command's value out of the reply's envelope, as the page's bridge opens it.
std::string invoke_js(const std::string& cmd, const std::string& args) {
  // An error reply is thrown, so run_js fails instead of returning a value. cmd is pasted between
  // single quotes, so it must not contain one, whereas args is inserted as a JavaScript
  // expression.
  return "const r = await window.webkit.messageHandlers.tk.postMessage({cmd: '" + cmd +
         "', args: " + args + "}); if ('error' in r) throw r.error; return r.ok;";
}

TEST_F(DesktopWindows, MainWindowShowsTheEmbeddedPage) {
  start();
  GtkWindow* main = desktop->window(kMainWindow);
  EXPECT_STREQ(gtk_window_get_title(main), "trelk");
  EXPECT_FALSE(gtk_window_get_decorated(main));
  int w = 0;
  int h = 0;
  gtk_window_get_size(main, &w, &h);
  // The main window's expected default size.
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 800);
  auto title = run_js(desktop->view(kMainWindow), "return document.title;");
  ASSERT_TRUE(title);
  EXPECT_EQ(title.value(), "trelk");
  // A blank or unpainted window is one colour; the page draws text and a logo.
  EXPECT_TRUE(pump_until([&] { return colours_on_screen(main) > 16; }))
      << "the main window stayed blank";
  // The overlay shares the page's web process and waits hidden.
  GtkWindow* overlay = desktop->window(kOverlayWindow);
  ASSERT_NE(overlay, nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(overlay)));
  EXPECT_FALSE(gtk_window_get_accept_focus(overlay));
  // A shared web context is what makes the two views share one web process.
  EXPECT_EQ(webkit_web_view_get_context(desktop->view(kOverlayWindow)),
            webkit_web_view_get_context(desktop->view(kMainWindow)));
}

TEST_F(DesktopWindows, CloseHidesToTrayUntilTheFlagIsOff) {
  start();
  GtkWindow* main = desktop->window(kMainWindow);
  auto close = [&] {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // The same delete event a window manager sends on close; gdk_event_free drops a reference to
    // the window, hence the extra reference taken here.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(main))));
    gtk_main_do_event(event);
    gdk_event_free(event);
  };
  // Closing with the default setting hides; the page keeps its state.
  ASSERT_TRUE(run_js(desktop->view(kMainWindow), "window.__kept = 42; return true;"));
  close();
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main)));
  // Hidden but not destroyed: the fixture still returns the same window object.
  ASSERT_EQ(desktop->window(kMainWindow), main);
  // The tray's "open" item brings the hidden window back, and the page's state survives.
  desktop->shell().on_tray_item("open");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main)));
  EXPECT_EQ(run_js(desktop->view(kMainWindow), "return window.__kept;").value(), 42);

  // Turns the hide-on-close flag off through the page bridge, so the next close really ends the
  // program.
  auto off = run_js(desktop->view(kMainWindow), invoke_js("set_hide_on_close", "{value: false}"));
  ASSERT_TRUE(off) << off.error();
  close();
  // Destroying the main window starts the quit, with exit code 0.
  EXPECT_EQ(desktop->window(kMainWindow), nullptr) << "the window was not destroyed";
  EXPECT_TRUE(desktop->quitting());
  EXPECT_EQ(desktop->exit_code(), 0);
}

TEST_F(DesktopWindows, AltBFromTheKeyboardReachesThePage) {
  auto options = quiet();
  options.hotkeys = true;
  start(options);
  record_events(kMainWindow);
  // xdotool types into the X server like a keyboard; the grab takes it wherever focus is.
  GPid pid = 0;
  // --clearmodifiers types Alt+B even if modifiers happen to be held.
  const char* argv[] = {"xdotool", "key", "--clearmodifiers", "alt+b", nullptr};
  ASSERT_TRUE(
      g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                    nullptr, nullptr, &pid, nullptr))
      << "xdotool is missing";
  int status = -1;
  // DO_NOT_REAP_CHILD leaves the reaping to this waitpid; WNOHANG keeps the loop pumping
  // meanwhile.
  ASSERT_TRUE(pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(pump_until([&] {
    auto got = events(kMainWindow);
    return got.size() == 1 && got[0] == Json::array({"tk://toggle-boost", nullptr});
  })) << to_text(events(kMainWindow));
}

TEST_F(DesktopWindows, OverlayDemoFeedAndPlacement) {
  auto options = quiet();
  // The page hides the overlay once as it starts (nobody is signed in); the feed
  // starts after that, as it does in the product.
  options.demo = {std::chrono::milliseconds(2500), std::chrono::milliseconds(50), 20};
  // --overlay-demo starts the demo feed with the options set above.
  start(options, {"trelk", "--overlay-demo"});
  record_events(kOverlayWindow);
  GtkWindow* overlay = desktop->window(kOverlayWindow);
  // Waits for at least five overlay events before checking the first of them.
  ASSERT_TRUE(pump_until([&] { return events(kOverlayWindow).size() >= 5; }))
      << to_text(events(kOverlayWindow));
  EXPECT_EQ(events(kOverlayWindow)[0], Json::array({"tk://overlay",
                                                    {{"phase", "boosted"},
                                                     {"ping", 38},
                                                     {"direct", 61},
                                                     {"node", "FRA-1"},
                                                     {"opacity", 80},
                                                     {"corner", 1}}}));
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(overlay)));
  auto area = desktop->work_area(kOverlayWindow).value();
  auto size = desktop->outer_size(kOverlayWindow).value();
  EXPECT_EQ(size.width, 280);
  EXPECT_EQ(size.height, 48);
  // Corner 1 is the overlay's starting corner, placed with the same overlay_position used in the
  // assertions below.
  EXPECT_EQ(position_of(overlay), overlay_position(1, area, size.width, size.height));

  // The page moves it; hiding keeps the place.
  auto* page = desktop->view(kMainWindow);
  ASSERT_TRUE(run_js(page, invoke_js("overlay_place", "{corner: 2, visible: true}")));
  const auto bottom_left = overlay_position(2, area, size.width, size.height);
  EXPECT_TRUE(pump_until([&] { return position_of(overlay) == bottom_left; }));
  // A hide carrying a different corner leaves the window at its last position rather than moving
  // it.
  ASSERT_TRUE(run_js(page, invoke_js("overlay_place", "{corner: 0, visible: false}")));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(overlay)));
  EXPECT_EQ(position_of(overlay), bottom_left);
}

// The pids of this process's descendants named like WebKit's page process.
std::vector<pid_t> page_processes() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto file = entry.path().filename().string();
    // Only the numeric entries of /proc are processes.
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    // rfind, since the command name in parentheses may itself contain ')'.
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const pid_t pid = std::stoi(file);
    name[pid] = stat.substr(open + 1, close - open - 1);
    // close + 4 skips ") S " to reach the parent pid; for example "123 (x) S 45 ..." gives 45.
    parent[pid] = std::atoi(stat.c_str() + close + 4);  // ") S PPID"
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name) {
    // The kernel cuts command names to 15 characters, so "WebKitWebProces" is matched as a prefix.
    if (comm.rfind("WebKitWebProces", 0) != 0) continue;
    // Walks the ancestors until pid 1 or a missing entry, which the map's default turns into 0 and
    // so ends the loop.
    for (pid_t up = parent[pid]; up > 1; up = parent[up]) {
      if (up == getpid()) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

TEST_F(DesktopWindows, ACrashedPageProcessIsLoadedAgain) {
  start();
  auto* page = desktop->view(kMainWindow);
  ASSERT_TRUE(run_js(page, "window.__kept = 42; return true;"));
  const auto before = page_processes();
  ASSERT_FALSE(before.empty()) << "no WebKit page process among this test's descendants";
  // SIGKILL cannot be caught, so the page process really dies and has to be replaced.
  for (pid_t pid : before) kill(pid, SIGKILL);
  // A new page: what the old one held is gone, and the bridge answers again.
  EXPECT_TRUE(pump_until([&] {
    // __kept being undefined shows that a fresh page was loaded rather than the old one surviving.
    auto kept = run_js(page, "return window.__kept === undefined && document.title;");
    return kept && kept.value() == "trelk";
  })) << "the page was not loaded again";
  // A bridge command succeeding shows the new page is connected to the shell again.
  auto answer = run_js(page, invoke_js("sys_is_admin", "{}"));
  EXPECT_TRUE(answer) << (answer ? "" : answer.error());
}

TEST_F(DesktopWindows, SecondCopyBringsTheFirstForwardAndExits) {
  // A fresh runtime folder, so the instance socket does not collide with any other run.
  char dir_template[] = "/tmp/trelk-instance-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string runtime = dir_template;
  auto options = quiet();
  options.instance_socket = runtime + "/trelk.sock";
  // --minimized starts the first copy with its main window hidden, which makes the later show
  // observable.
  start(options, {"trelk", "--minimized"});
  GtkWindow* main = desktop->window(kMainWindow);
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(main)));

  // The real program, as a user would start it again; it finds the socket in its
  // runtime folder.
  std::vector<std::string> env_strings = {"XDG_RUNTIME_DIR=" + runtime,
                                          std::string("DISPLAY=") + std::getenv("DISPLAY"),
                                          "HOME=" + runtime};
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);
  const char* argv[] = {TRELK_EXE, nullptr};
  GPid pid = 0;
  // Only the three variables above reach the second copy; TRELK_EXE is a full path, so no PATH
  // search is needed.
  ASSERT_TRUE(g_spawn_async(nullptr, const_cast<char**>(argv), env.data(),
                            G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr));
  int status = -1;
  ASSERT_TRUE(pump_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }))
      << "the second copy did not exit";
  // The second copy must exit on its own with status 0 after handing over to the first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main)));
  // Shutting the first copy down is expected to remove its socket, which the next line checks.
  desktop.reset();
  EXPECT_FALSE(std::filesystem::exists(options.instance_socket)) << "socket left behind";
  std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace trelk
