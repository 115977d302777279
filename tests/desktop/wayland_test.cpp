// The desktop natively on Wayland, in a headless sway (scripts/suites/desktop.sh
// runs these cases there, and only these): the hotkeys come through a stand-in
// desktop portal on the session bus, and the overlay is a layer-shell surface on
// the overlay layer, anchored to its corner, that grim sees above a full-screen
// window.
#include <gtk-layer-shell.h>

#include <cstdlib>

#include "desktop/portal_standin.hpp"
#include "desktop_fixture.hpp"
#include "shell/overlay_geometry.hpp"

namespace trelk {
namespace {

class DesktopWayland : public DesktopTest {
 protected:
  void SetUp() override {
    const char* backend = std::getenv("GDK_BACKEND");
    if (!std::getenv("WAYLAND_DISPLAY") || !backend || std::string(backend) != "wayland")
      GTEST_SKIP() << "not on Wayland (scripts/suites/desktop.sh runs these in a headless sway)";
    DesktopTest::SetUp();
  }

  Json caps() {
    auto got = run_js(desktop->view(kMainWindow),
                      "const r = await window.webkit.messageHandlers.tk.postMessage("
                      "{cmd: 'shell:desktop_caps', args: {}}); return r.ok;");
    return got ? got.value() : Json(nullptr);
  }
};

TEST_F(DesktopWayland, PortalShortcutsReachThePage) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(address) << "no session bus";
  test::PortalStandIn portal;
  test::BusServer server(address);
  ASSERT_TRUE(server.serve([&](GDBusConnection* c) { return portal.own(c); }));

  auto options = quiet();
  options.hotkeys = true;
  start(options);
  ASSERT_TRUE(pump_until([&] { return caps()["hotkeys"]["mode"] == "portal"; })) << to_text(caps());
  EXPECT_EQ(
      caps(),
      (Json{{"hotkeys",
             {{"mode", "portal"}, {"keys", {{"show-window", "Alt+G"}, {"toggle-boost", "Alt+B"}}}}},
            {"overlay", true}}));
  EXPECT_EQ(portal.calls().back(), "BindShortcuts toggle-boost=ALT+b show-window=ALT+g");

  record_events(kMainWindow);
  portal.activate("toggle-boost");
  EXPECT_TRUE(pump_until([&] {
    auto got = events(kMainWindow);
    return got.size() == 1 && got[0] == Json::array({"tk://toggle-boost", nullptr});
  })) << to_text(events(kMainWindow));
}

// Red pixels (the test paints the overlay's page red) inside the rectangle of the
// screen as the compositor shows it, through grim; -1 when grim took no picture.
// Outside it the sign-in page has a red icon of its own.
int red_on_screen(const std::string& png, WindowPoint at, int width, int height) {
  const char* argv[] = {"grim", png.c_str(), nullptr};
  gint status = -1;
  if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                    nullptr, nullptr, nullptr, &status, nullptr) ||
      status != 0) {
    return -1;
  }
  GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!shot) return -1;
  int count = 0;
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      if (p[0] < 200 || p[1] > 60 || p[2] > 60) continue;
      count += x >= at.x && x < at.x + width && y >= at.y && y < at.y + height;
    }
  }
  g_object_unref(shot);
  return count;
}

TEST_F(DesktopWayland, OverlayIsALayerSurfaceAboveAFullScreenWindow) {
  auto options = quiet();
  options.demo = {std::chrono::milliseconds(2500), std::chrono::milliseconds(50), 20};
  start(options, {"trelk", "--overlay-demo"});
  // The main window plays the full-screen game.
  gtk_window_fullscreen(desktop->window(kMainWindow));
  GtkWindow* overlay = desktop->window(kOverlayWindow);
  ASSERT_TRUE(gtk_layer_is_layer_window(overlay)) << "the overlay is an ordinary window";
  EXPECT_EQ(gtk_layer_get_layer(overlay), GTK_LAYER_SHELL_LAYER_OVERLAY);
  EXPECT_EQ(gtk_layer_get_keyboard_mode(overlay), GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
  EXPECT_EQ(to_text(caps()["overlay"]), "true");

  // Placed as the page places it, against the edges of each corner.
  struct Case {
    int corner;
    bool top;
    bool left;
  };
  for (const Case c : {Case{1, true, false}, Case{2, false, true}, Case{0, true, true}}) {
    SCOPED_TRACE(c.corner);
    auto placed = run_js(desktop->view(kMainWindow),
                         "const r = await window.webkit.messageHandlers.tk.postMessage({cmd: "
                         "'overlay_place', args: {corner: " +
                             std::to_string(c.corner) + ", visible: true}}); return r;");
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(placed.value(), (Json{{"ok", nullptr}}));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(overlay)); }));
    EXPECT_EQ(gtk_layer_get_anchor(overlay, GTK_LAYER_SHELL_EDGE_TOP), c.top);
    EXPECT_EQ(gtk_layer_get_anchor(overlay, GTK_LAYER_SHELL_EDGE_BOTTOM), !c.top);
    EXPECT_EQ(gtk_layer_get_anchor(overlay, GTK_LAYER_SHELL_EDGE_LEFT), c.left);
    EXPECT_EQ(gtk_layer_get_anchor(overlay, GTK_LAYER_SHELL_EDGE_RIGHT), !c.left);
    EXPECT_EQ(gtk_layer_get_margin(overlay,
                                   c.top ? GTK_LAYER_SHELL_EDGE_TOP : GTK_LAYER_SHELL_EDGE_BOTTOM),
              16);
    EXPECT_EQ(gtk_layer_get_margin(overlay,
                                   c.left ? GTK_LAYER_SHELL_EDGE_LEFT : GTK_LAYER_SHELL_EDGE_RIGHT),
              16);
  }

  // Seen on the screen: the overlay's page, painted red for the test, is above the
  // full-screen window at its corner, goes when hidden and comes back when shown.
  ASSERT_TRUE(run_js(desktop->view(kOverlayWindow),
                     "document.documentElement.style.background = 'rgb(255, 0, 0)'; return true;"));
  auto area = desktop->work_area(kOverlayWindow).value();
  const auto at = overlay_position(1, area, 280, 48);
  const std::string png = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/overlay-shot.png";
  auto place = [&](bool visible) {
    auto done = run_js(desktop->view(kMainWindow),
                       std::string("const r = await window.webkit.messageHandlers.tk.postMessage("
                                   "{cmd: 'overlay_place', args: {corner: 1, visible: ") +
                           (visible ? "true" : "false") + "}}); return r;");
    return done && done.value() == Json{{"ok", nullptr}};
  };
  int seen = -1;
  for (bool visible : {true, false, true}) {
    SCOPED_TRACE(visible ? "shown" : "hidden");
    ASSERT_TRUE(place(visible));
    EXPECT_TRUE(pump_until([&] {
      seen = red_on_screen(png, at, 280, 48);
      return visible ? seen > 280 * 48 / 2 : seen == 0;
    })) << "red inside "
        << seen;
  }
}

}  // namespace
}  // namespace trelk
