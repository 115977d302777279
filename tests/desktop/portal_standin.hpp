#pragma once
// The desktop portal's GlobalShortcuts interface as a stand-in served on a bus:
// it answers CreateSession and BindShortcuts through Response signals on the
// request paths the caller chose, as xdg-desktop-portal does, records what it was
// asked, and sends Activated and ShortcutsChanged when the test says.
#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include "linux/private_bus_linux.hpp"

namespace trelk::test {

class PortalStandIn {
 public:
  // What BindShortcuts answers: 0 bound, 1 the user cancelled.
  guint32 bind_response = 0;
  // The trigger the "user" gives each shortcut, by id.
  std::vector<std::pair<std::string, std::string>> triggers = {{"toggle-boost", "Alt+B"},
                                                               {"show-window", "Alt+G"}};

  bool own(GDBusConnection* c) {
    connection_ = c;
    static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
    return own_name(c, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                    "<node><interface name='org.freedesktop.portal.GlobalShortcuts'>"
                    "<method name='CreateSession'><arg type='a{sv}' direction='in'/>"
                    "<arg type='o' direction='out'/></method>"
                    "<method name='BindShortcuts'><arg type='o' direction='in'/>"
                    "<arg type='a(sa{sv})' direction='in'/><arg type='s' direction='in'/>"
                    "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
                    "<property name='version' type='u' access='read'/>"
                    "</interface></node>",
                    &vtable, this);
  }

  // "CreateSession handle_token=… session_handle_token=…", "BindShortcuts id=trigger …"
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string session() {
    std::lock_guard lock(mutex_);
    return session_;
  }

  // Sends Activated for `id` on `session` (the bound one when empty). Any thread.
  void activate(const std::string& id, std::string session = {}) {
    if (session.empty()) session = this->session();
    emit("org.freedesktop.portal.GlobalShortcuts", "/org/freedesktop/portal/desktop", "Activated",
         g_variant_new("(osta{sv})", session.c_str(), id.c_str(), guint64{1}, nullptr));
  }
  void change(const std::string& id, const std::string& trigger) {
    emit("org.freedesktop.portal.GlobalShortcuts", "/org/freedesktop/portal/desktop",
         "ShortcutsChanged",
         g_variant_new("(o@a(sa{sv}))", session().c_str(), shortcut_list({{id, trigger}})));
  }

 private:
  static GVariant* shortcut_list(const std::vector<std::pair<std::string, std::string>>& list) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(sa{sv})"));
    for (const auto& [id, trigger] : list) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(id.c_str()));
      g_variant_builder_add(&props, "{sv}", "trigger_description",
                            g_variant_new_string(trigger.c_str()));
      g_variant_builder_add(&b, "(s@a{sv})", id.c_str(), g_variant_builder_end(&props));
    }
    return g_variant_builder_end(&b);
  }

  void emit(const char* iface, const char* path, const char* name, GVariant* args) {
    g_dbus_connection_emit_signal(connection_, nullptr, path, iface, name, args, nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  static std::string request_path(const gchar* sender, GVariant* options) {
    std::string who = sender;
    if (!who.empty() && who[0] == ':') who.erase(0, 1);
    for (auto& ch : who) ch = ch == '.' ? '_' : ch;
    const gchar* token = "none";
    g_variant_lookup(options, "handle_token", "&s", &token);
    return "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar*, GError**, gpointer) {
    return g_variant_new_uint32(1);
  }

  static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                          gpointer data) {
    auto* self = static_cast<PortalStandIn*>(data);
    const std::string name = method;
    GVariant* options = g_variant_get_child_value(args, g_variant_n_children(args) - 1);
    const std::string request = request_path(sender, options);
    std::string line = name;
    GVariant* response = nullptr;
    guint32 code = 0;
    if (name == "CreateSession") {
      const gchar* token = "";
      const gchar* session_token = "";
      g_variant_lookup(options, "handle_token", "&s", &token);
      g_variant_lookup(options, "session_handle_token", "&s", &session_token);
      line += std::string(" handle_token=") + (*token ? "set" : "missing") +
              " session_handle_token=" + session_token;
      std::string who = sender + 1;
      for (auto& ch : who) ch = ch == '.' ? '_' : ch;
      const std::string session =
          "/org/freedesktop/portal/desktop/session/" + who + "/" + session_token;
      {
        std::lock_guard lock(self->mutex_);
        self->session_ = session;
      }
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&results, "{sv}", "session_handle",
                            g_variant_new_string(session.c_str()));
      response = g_variant_builder_end(&results);
    } else {
      const gchar* session = nullptr;
      GVariant* list = nullptr;
      g_variant_get(args, "(&o@a(sa{sv})&s@a{sv})", &session, &list, nullptr, nullptr);
      GVariantIter it;
      g_variant_iter_init(&it, list);
      const gchar* id = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
        const gchar* preferred = "";
        g_variant_lookup(props, "preferred_trigger", "&s", &preferred);
        line += std::string(" ") + id + "=" + preferred;
        g_variant_unref(props);
      }
      g_variant_unref(list);
      code = self->bind_response;
      GVariantBuilder results;
      g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
      if (code == 0) {
        g_variant_builder_add(&results, "{sv}", "shortcuts", shortcut_list(self->triggers));
      }
      response = g_variant_builder_end(&results);
    }
    g_variant_unref(options);
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(line);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    g_dbus_connection_emit_signal(self->connection_, sender, request.c_str(),
                                  "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, response), nullptr);
  }

  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string session_;
};

}  // namespace trelk::test
