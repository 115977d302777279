#include <cstdlib>

#include "desktop_fixture.hpp"

namespace trelk {
namespace {

// A minimal StatusNotifierWatcher, the service a desktop's tray runs: it records
// who registered an item.
class FakeWatcher {
 public:
  explicit FakeWatcher(GDBusConnection* bus) : bus_(bus) {
    static const char* kXml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
           GVariant* params, GDBusMethodInvocation* call, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const char* item = nullptr;
            g_variant_get(params, "(&s)", &item);
            self->sender = sender;
            self->item = item;
          }
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
           gpointer data) -> GVariant* {
          auto* self = static_cast<FakeWatcher*>(data);
          const std::string prop = name;
          if (prop == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (prop == "ProtocolVersion") return g_variant_new_int32(0);
          const char* items[] = {self->item.c_str(), nullptr};
          return g_variant_new_strv(items, self->item.empty() ? 0 : 1);
        },
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info_->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                          nullptr);
  }
  ~FakeWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_node_info_unref(info_);
  }

  std::string sender;
  std::string item;

 private:
  GDBusConnection* bus_;
  GDBusNodeInfo* info_ = nullptr;
  unsigned object_ = 0;
  unsigned owner_ = 0;
};

// Reads a property of the registered item without blocking the loop that serves it.
std::optional<std::string> item_property(GDBusConnection* bus, const FakeWatcher& watcher,
                                         const char* name) {
  struct State {
    bool done = false;
    std::optional<std::string> value;
  } state;
  std::string path = watcher.item;
  std::string service = watcher.sender;
  if (!path.empty() && path[0] != '/') {
    service = path;
    path = "/StatusNotifierItem";
  }
  g_dbus_connection_call(
      bus, service.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* st = static_cast<State*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        if (reply) {
          GVariant* inner = nullptr;
          g_variant_get(reply, "(v)", &inner);
          if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) {
            st->value = g_variant_get_string(inner, nullptr);
          }
          g_variant_unref(inner);
          g_variant_unref(reply);
        }
        st->done = true;
      },
      &state);
  pump_until([&] { return state.done; }, std::chrono::seconds(6));
  return state.value;
}

using DesktopTray = DesktopTest;

TEST_F(DesktopTray, RegistersWithTheWatcherAndShowsTheStatus) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "no session bus (run through scripts/suites/desktop.sh)";
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  {
    FakeWatcher watcher(bus);
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    auto options = quiet();
    options.tray = true;
    start(options);
    ASSERT_TRUE(pump_until([&] { return !watcher.item.empty(); }))
        << "the tray icon never registered";
    EXPECT_EQ(item_property(bus, watcher, "Id"), "main");

    auto set = run_js(desktop->view(kMainWindow),
                      "return await window.webkit.messageHandlers.tk.postMessage("
                      "{cmd: 'set_tray_status', args: {text: 'trelk — ускорено через FRA-1'}});");
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(pump_until(
        [&] { return item_property(bus, watcher, "Title") == "trelk — ускорено через FRA-1"; }));
    desktop.reset();
  }
  g_object_unref(bus);
}

}  // namespace
}  // namespace trelk
