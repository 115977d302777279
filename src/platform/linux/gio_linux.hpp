#pragma once
// Owning handles for GIO's reference-counted objects, for the D-Bus clients.
#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>

namespace trelk {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using BusConnection = std::unique_ptr<GDBusConnection, GObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// The bus of `type`, or the one at `address` when given (tests: a private bus);
// null when it cannot be reached.
inline BusConnection connect_bus(GBusType type, const std::optional<std::string>& address) {
  GError* error = nullptr;
  GDBusConnection* c = nullptr;
  if (address) {
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    c = g_dbus_connection_new_for_address_sync(address->c_str(), flags, nullptr, nullptr, &error);
  } else {
    c = g_bus_get_sync(type, nullptr, &error);
  }
  if (error) g_error_free(error);
  return BusConnection(c);
}

}  // namespace trelk
