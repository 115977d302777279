// The desktop natively on Wayland, in a headless sway (scripts/suites/desktop.sh
// runs these cases there, and only these): the hotkeys come through a stand-in
// desktop portal on the session bus, and the overlay is a layer-shell surface on
// the overlay layer, anchored to its corner.
#include <gtk-layer-shell.h>

#include <cstdlib>

#include "desktop/portal_standin.hpp"
#include "desktop_fixture.hpp"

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

TEST_F(DesktopWayland, OverlayIsALayerSurfaceOnTheOverlayLayer) {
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
}

}  // namespace
}  // namespace trelk
