// Global shortcuts through the desktop portal, against a stand-in portal on a
// private bus: what is asked, what the binding reports, and which activations
// reach the desktop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "desktop/portal_standin.hpp"
#include "desktop_fixture.hpp"
#include "platform/linux/gio_linux.hpp"
#include "platform/linux_desktop/portal_shortcuts_linux.hpp"

namespace trelk {
namespace {

namespace fs = std::filesystem;

struct PortalCase {
  fs::path dir;
  std::unique_ptr<test::PrivateBus> bus;
  test::PortalStandIn portal;
  GDBusConnection* client = nullptr;
  std::vector<std::string> activated;
  std::vector<std::pair<bool, std::map<std::string, std::string>>> bound;
  std::unique_ptr<PortalShortcuts> shortcuts;

  explicit PortalCase(bool serve_portal, guint32 bind_response = 0) {
    std::string pattern = "/tmp/trelk-portal-XXXXXX";
    dir = ::mkdtemp(pattern.data());
    bus = std::make_unique<test::PrivateBus>(dir);
    EXPECT_TRUE(bus->up());
    portal.bind_response = bind_response;
    if (serve_portal) {
      EXPECT_TRUE(bus->serve([this](GDBusConnection* c) { return portal.own(c); }));
    }
    client = connect_bus(G_BUS_TYPE_SESSION, bus->address()).release();
    EXPECT_NE(client, nullptr);
    shortcuts = std::make_unique<PortalShortcuts>(
        client,
        std::vector<PortalShortcut>{{"toggle-boost", "Ускорение вкл / выкл", "ALT+b"},
                                    {"show-window", "Открыть trelk", "ALT+g"}},
        [this](const std::string& id) { activated.push_back(id); },
        [this](bool ok, const std::map<std::string, std::string>& t) {
          bound.emplace_back(ok, t);
        });
    shortcuts->start();
  }
  ~PortalCase() {
    shortcuts.reset();
    if (client) g_object_unref(client);
    bus.reset();
    fs::remove_all(dir);
  }
};

TEST(PortalShortcutsTest, BindsBothShortcutsAndPassesOnlyItsSessionsActivations) {
  PortalCase c(true);
  ASSERT_TRUE(pump_until([&] { return !c.bound.empty(); }));
  EXPECT_EQ(c.portal.calls(),
            (std::vector<std::string>{"CreateSession handle_token=set session_handle_token=trelk",
                                      "BindShortcuts toggle-boost=ALT+b show-window=ALT+g"}));
  ASSERT_TRUE(c.bound[0].first);
  EXPECT_EQ(c.bound[0].second, (std::map<std::string, std::string>{{"show-window", "Alt+G"},
                                                                   {"toggle-boost", "Alt+B"}}));

  c.portal.activate("toggle-boost", "/org/freedesktop/portal/desktop/session/1_99/other");
  c.portal.activate("show-window");
  c.portal.activate("toggle-boost");
  EXPECT_TRUE(pump_until([&] { return c.activated.size() >= 2; }));
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(c.activated, (std::vector<std::string>{"show-window", "toggle-boost"}));

  // The user changes a key in the desktop's settings: the screen follows.
  c.portal.change("toggle-boost", "Ctrl+F9");
  ASSERT_TRUE(pump_until([&] { return c.bound.size() == 2; }));
  EXPECT_TRUE(c.bound[1].first);
  EXPECT_EQ(c.bound[1].second.at("toggle-boost"), "Ctrl+F9");
}

TEST(PortalShortcutsTest, NoPortalOrARefusalLeavesNoHotkeys) {
  for (bool serve : {false, true}) {
    SCOPED_TRACE(serve ? "the user cancels the binding" : "no portal on the bus");
    PortalCase c(serve, 1);
    ASSERT_TRUE(pump_until([&] { return !c.bound.empty(); }));
    EXPECT_FALSE(c.bound[0].first);
    EXPECT_TRUE(c.bound[0].second.empty());
  }
}

}  // namespace
}  // namespace trelk
