/*
 * Checks over the real session bus that the desktop's tray icon registers with a
 * StatusNotifierWatcher, names and exports its menu over dbusmenu, and shows the status text the
 * page sets. FakeWatcher owns the watcher's well-known name and records who registered which item.
 * item_address turns that record into a bus name and object path. item_property and exported_menu
 * then query the item through call, which waits while pumping the main loop, so the app's own
 * objects served on that same loop can answer. The watcher has to exist before start so the icon
 * finds it to register with.
 */
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "desktop_fixture.hpp"

namespace trelk {
namespace {

// A minimal StatusNotifierWatcher, the service a desktop's tray runs: it records
// who registered an item.
class FakeWatcher {
 public:
  // Keeps the raw bus pointer without a reference, so the bus must outlive the watcher; the test
  // releases it only after the watcher's scope ends.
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
    // The XML holds one interface, which is why interfaces[0] is the one registered below.
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Method handler: only RegisterStatusNotifierItem records anything, and each call overwrites
    // the previous record; RegisterStatusNotifierHost is just acknowledged.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char* method,
           GVariant* params, GDBusMethodInvocation* call, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const char* item = nullptr;
            // "&s" borrows the string inside params, so it is copied into item before the handler
            // returns.
            g_variant_get(params, "(&s)", &item);
            // The caller's unique bus name, which item_address needs when the item sends only an
            // object path.
            self->sender = sender;
            self->item = item;
          }
          // A null value gives an empty reply, matching both methods having no out arguments.
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
           gpointer data) -> GVariant* {
          // Property getter: fixed answers except RegisteredStatusNotifierItems.
          auto* self = static_cast<FakeWatcher*>(data);
          const std::string prop = name;
          if (prop == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (prop == "ProtocolVersion") return g_variant_new_int32(0);
          const char* items[] = {self->item.c_str(), nullptr};
          // An empty list until something registers, otherwise the one recorded item.
          return g_variant_new_strv(items, self->item.empty() ? 0 : 1);
        },
        nullptr,
        {}};
    // this is the handlers' user data, so the destructor unregisters the object before the watcher
    // goes away.
    object_ = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info_->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    // No acquired or lost callbacks, so nothing waits for the name; the test pumps the loop for
    // 200 ms afterwards.
    owner_ = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                          nullptr);
  }
  // Releases in the reverse order of the constructor.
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

// Calls a method of the app's bus objects without blocking the loop that serves
// them; the reply, or null.
GVariant* call(GDBusConnection* bus, const std::string& service, const std::string& path,
               const char* iface, const char* method, GVariant* params, const char* reply_type) {
  // Lives on this stack frame; the reply callback writes into it through the user-data pointer.
  struct State {
    bool done = false;
    GVariant* reply = nullptr;
  } state;
  // The 5000 ms call timeout is shorter than the 6 s pump below, so an unanswered call still
  // finishes with an error, leaving reply null, before the wait ends.
  g_dbus_connection_call(
      bus, service.c_str(), path.c_str(), iface, method, params, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* st = static_cast<State*>(data);
        // The error is discarded; any failure simply yields a null reply for the caller.
        st->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        st->done = true;
      },
      &state);
  // Pumping drives the loop that also serves the app's bus objects, so a blocking call here could
  // never be answered.
  pump_until([&] { return state.done; }, std::chrono::seconds(6));
  return state.reply;
}

// The registered item's bus name and object path: the watcher gets either a path
// (the sender is the service) or a bus name (the path is the usual one).
std::pair<std::string, std::string> item_address(const FakeWatcher& watcher) {
  // For example an item ":1.42" gives (":1.42", "/StatusNotifierItem"), while an item "/x" gives
  // (sender, "/x"). Nothing registered yet gives (sender, "").
  if (!watcher.item.empty() && watcher.item[0] != '/') {
    return {watcher.item, "/StatusNotifierItem"};
  }
  return {watcher.sender, watcher.item};
}

// A string or object path property of the registered item.
std::optional<std::string> item_property(GDBusConnection* bus, const FakeWatcher& watcher,
                                         const char* name) {
  const auto [service, path] = item_address(watcher);
  GVariant* reply = call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (!reply) return std::nullopt;
  std::optional<std::string> value;
  GVariant* inner = nullptr;
  // "(v)" hands back a new reference to the boxed value, released below.
  g_variant_get(reply, "(v)", &inner);
  // Only string and object-path values are kept; "Menu" is an object path, while "Id" and "Title"
  // are strings. Any other type yields nullopt.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)) {
    value = g_variant_get_string(inner, nullptr);
  }
  g_variant_unref(inner);
  g_variant_unref(reply);
  return value;
}

// The top level of the exported menu as a tray host sees it: each visible entry's
// label, "---" for a separator.
std::vector<std::string> exported_menu(GDBusConnection* bus, const std::string& service,
                                       const std::string& path) {
  std::vector<std::string> entries;
  // Parent id 0 is the root, recursion depth 1 returns only its direct children, and an empty
  // property list asks for every property.
  GVariant* reply =
      call(bus, service, path, "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply) return entries;
  // The reply is (revision, layout); child 1 is the root (id, props, children), and child 2 of the
  // root is its array of boxed children.
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    GVariant* props = g_variant_get_child_value(child, 1);
    // g_variant_lookup leaves visible untouched when the key is missing, so an entry without
    // "visible" counts as shown.
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    const char* type = nullptr;
    const char* label = nullptr;
    if (visible) {
      if (g_variant_lookup(props, "type", "&s", &type) && std::string(type) == "separator") {
        entries.emplace_back("---");
      } else {
        // An entry without a label becomes "".
        entries.emplace_back(g_variant_lookup(props, "label", "&s", &label) ? label : "");
      }
    }
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

// Only for failure messages: {"a", "b"} becomes "a | b".
std::string joined(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : " | ") + e;
  return out;
}

using DesktopTray = DesktopTest;

TEST_F(DesktopTray, RegistersWithTheWatcherExportsTheMenuAndShowsTheStatus) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "no session bus (run through scripts/suites/desktop.sh)";
  }
  // The reference is released at the end of the test, after the watcher is destroyed.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  {
    FakeWatcher watcher(bus);
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    auto options = quiet();
    options.tray = true;
    start(options);
    // The icon registering is what sets watcher.item.
    ASSERT_TRUE(pump_until([&] { return !watcher.item.empty(); }))
        << "the tray icon never registered";
    EXPECT_EQ(item_property(bus, watcher, "Id"), "main");

    // The menu a tray host draws is the one the item names, read over dbusmenu.
    const auto menu_path = item_property(bus, watcher, "Menu");
    ASSERT_TRUE(menu_path && !menu_path->empty()) << "the item names no menu";
    const std::vector<std::string> want = {"Открыть trelk", "Ускорение вкл / выкл (Alt+B)", "---",
                                           "Выйти полностью"};
    std::vector<std::string> got;
    // Polled because the menu may be filled in after the item registers; got keeps the last read
    // for the failure message.
    EXPECT_TRUE(pump_until([&] {
      got = exported_menu(bus, item_address(watcher).first, *menu_path);
      return got == want;
    })) << "exported menu: "
        << joined(got);

    auto set = run_js(desktop->view(kMainWindow),
                      "return await window.webkit.messageHandlers.tk.postMessage("
                      "{cmd: 'set_tray_status', args: {text: 'trelk — ускорено через FRA-1'}});");
    ASSERT_TRUE(set) << set.error();
    EXPECT_TRUE(pump_until(
        [&] { return item_property(bus, watcher, "Title") == "trelk — ускорено через FRA-1"; }));
    // Shuts the desktop down while the watcher and bus still exist, before the watcher's
    // destructor gives up the name.
    desktop.reset();
  }
  g_object_unref(bus);
}

}  // namespace
}  // namespace trelk
