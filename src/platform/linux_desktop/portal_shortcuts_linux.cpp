#include "platform/linux_desktop/portal_shortcuts_linux.hpp"

#include <unistd.h>

#include <algorithm>

namespace trelk {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcuts = "org.freedesktop.portal.GlobalShortcuts";
constexpr int kCallMs = 30000;

bool cancelled(GError* error) {
  return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

std::string string_member(GVariant* dict, const char* key) {
  const gchar* s = nullptr;
  // The session handle is a string in the portal's documentation; some
  // implementations send an object path.
  if (g_variant_lookup(dict, key, "&s", &s) || g_variant_lookup(dict, key, "&o", &s)) return s;
  return {};
}

}  // namespace

// One request in flight: which object and which handler its Response goes to.
struct PortalShortcuts::Step {
  PortalShortcuts* self;
  void (*on_response)(PortalShortcuts*, guint32, GVariant*);
  guint subscription = 0;
};

PortalShortcuts::PortalShortcuts(GDBusConnection* bus, std::vector<PortalShortcut> shortcuts,
                                 Activated activated, Bound bound)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      shortcuts_(std::move(shortcuts)),
      activated_(std::move(activated)),
      bound_(std::move(bound)),
      cancel_(g_cancellable_new()) {}

PortalShortcuts::~PortalShortcuts() {
  g_cancellable_cancel(cancel_);
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_, id);
  if (!session_.empty()) {
    // The session ends with our connection anyway; closing it says so at once.
    g_dbus_connection_call(bus_, kPortal, session_.c_str(), "org.freedesktop.portal.Session",
                           "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr,
                           nullptr);
  }
  g_object_unref(cancel_);
  g_object_unref(bus_);
}

void PortalShortcuts::start() {
  g_dbus_connection_call(
      bus_, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kShortcuts, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kCallMs, cancel_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (cancelled(error)) return g_error_free(error);
        auto* self = static_cast<PortalShortcuts*>(data);
        if (error) g_error_free(error);
        if (!reply) return self->settle(false, nullptr);
        g_variant_unref(reply);
        self->create_session();
      },
      this);
}

std::string PortalShortcuts::request_path(const std::string& token) const {
  // The portal names the request after our unique name, ':' dropped and '.' as '_'.
  std::string sender = g_dbus_connection_get_unique_name(bus_);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

void PortalShortcuts::request(const char* method, GVariant* leading, GVariantBuilder* options,
                              void (*on_response)(PortalShortcuts*, guint32, GVariant*)) {
  const std::string token = "trelk" + std::to_string(getpid()) + "_" + std::to_string(++tokens_);
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  auto* step = new Step{this, on_response};
  // Subscribed before the call, so that a quick Response is not missed.
  step->subscription = g_dbus_connection_signal_subscribe(
      bus_, kPortal, "org.freedesktop.portal.Request", "Response", request_path(token).c_str(),
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* params, gpointer data) {
        auto* step = static_cast<Step*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
        guint32 code = 2;
        GVariant* results = nullptr;
        g_variant_get(params, "(u@a{sv})", &code, &results);
        auto* self = step->self;
        auto handler = step->on_response;
        auto& subs = self->subscriptions_;
        subs.erase(std::remove(subs.begin(), subs.end(), step->subscription), subs.end());
        // Frees `step` through the destroy notify: nothing of it is used after.
        g_dbus_connection_signal_unsubscribe(bus, step->subscription);
        handler(self, code, results);
        g_variant_unref(results);
      },
      step, [](gpointer data) { delete static_cast<Step*>(data); });
  subscriptions_.push_back(step->subscription);

  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
  if (leading) {
    GVariantIter it;
    g_variant_iter_init(&it, leading);
    while (GVariant* child = g_variant_iter_next_value(&it)) {
      g_variant_builder_add_value(&args, child);
      g_variant_unref(child);
    }
    g_variant_unref(g_variant_ref_sink(leading));
  }
  g_variant_builder_add_value(&args, g_variant_builder_end(options));
  g_dbus_connection_call(
      bus_, kPortal, kPortalPath, kShortcuts, method, g_variant_builder_end(&args),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallMs, cancel_,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (cancelled(error)) return g_error_free(error);
        if (reply) return g_variant_unref(reply);
        if (error) g_error_free(error);
        static_cast<PortalShortcuts*>(data)->settle(false, nullptr);
      },
      this);
}

void PortalShortcuts::create_session() {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string("trelk"));
  request("CreateSession", nullptr, &options, [](PortalShortcuts* self, guint32 code, GVariant* r) {
    const std::string session = code == 0 ? string_member(r, "session_handle") : std::string();
    if (session.empty() || !g_variant_is_object_path(session.c_str())) {
      return self->settle(false, nullptr);
    }
    self->bind(session);
  });
}

void PortalShortcuts::bind(const std::string& session) {
  session_ = session;
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      bus_, kPortal, kShortcuts, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
         gpointer data) {
        auto* self = static_cast<PortalShortcuts*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get(params, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        // A match on arg0 takes strings only, and the session is an object path:
        // other sessions' activations are told apart here.
        if (self->session_ == session && self->activated_) self->activated_(id);
      },
      this, nullptr));
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      bus_, kPortal, kShortcuts, "ShortcutsChanged", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
         gpointer data) {
        auto* self = static_cast<PortalShortcuts*>(data);
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
        const gchar* session = nullptr;
        GVariant* list = nullptr;
        g_variant_get(params, "(&o@a(sa{sv}))", &session, &list);
        if (self->session_ == session) self->settle(true, list);
        g_variant_unref(list);
      },
      this, nullptr));

  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& s : shortcuts_) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description",
                          g_variant_new_string(s.description.c_str()));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                          g_variant_new_string(s.preferred_trigger.c_str()));
    g_variant_builder_add(&list, "(s@a{sv})", s.id.c_str(), g_variant_builder_end(&props));
  }
  GVariant* leading =
      g_variant_new("(o@a(sa{sv})s)", session_.c_str(), g_variant_builder_end(&list), "");
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  request("BindShortcuts", leading, &options, [](PortalShortcuts* self, guint32 code, GVariant* r) {
    GVariant* bound =
        code == 0 ? g_variant_lookup_value(r, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
    // A portal that answers without the list still bound what it was given.
    self->settle(code == 0, bound);
    if (bound) g_variant_unref(bound);
  });
}

void PortalShortcuts::settle(bool ok, GVariant* shortcuts) {
  std::map<std::string, std::string> triggers;
  if (ok) {
    for (const auto& s : shortcuts_) triggers[s.id] = "";
  }
  if (ok && shortcuts) {
    GVariantIter it;
    g_variant_iter_init(&it, shortcuts);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
      if (triggers.count(id)) triggers[id] = string_member(props, "trigger_description");
      g_variant_unref(props);
    }
  }
  if (bound_) bound_(ok, triggers);
}

}  // namespace trelk
