#pragma once
// A message bus of the test's own (dbus-daemon in a temporary folder), and a
// thread of this process that serves stand-in daemons on it: the code under test
// talks D-Bus for real without touching the machine's buses.
#include <gio/gio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "linux/child_linux.hpp"

namespace trelk::test {

// Serves stand-ins on the bus at `address` from a thread of its own.
class BusServer {
 public:
  explicit BusServer(std::string address) : address_(std::move(address)) {}
  ~BusServer() {
    if (!context_) return;
    stop_ = true;
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
  }
  BusServer(const BusServer&) = delete;
  BusServer& operator=(const BusServer&) = delete;

  const std::string& address() const { return address_; }

  // Connects from the serving thread and runs `setup` there (it registers the
  // stand-ins); true once that worked. The stand-ins' callbacks run on that thread
  // until the server is destroyed.
  bool serve(std::function<bool(GDBusConnection*)> setup) {
    context_ = g_main_context_new();
    std::promise<bool> ready;
    auto done = ready.get_future();
    thread_ = std::thread([this, setup = std::move(setup), &ready] {
      g_main_context_push_thread_default(context_);
      auto flags =
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr,
                                                                  nullptr, nullptr);
      ready.set_value(c && setup(c));
      while (!stop_) g_main_context_iteration(context_, TRUE);
      if (c) g_object_unref(c);
      g_main_context_pop_thread_default(context_);
    });
    return done.get();
  }

 private:
  std::string address_;
  GMainContext* context_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// A dbus-daemon of the test's own in `dir`, with a server for stand-ins on it.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir)
      : daemon_(start_daemon(dir, "unix:path=" + (dir / "bus").string())),
        server_("unix:path=" + (dir / "bus").string()) {
    up_ = eventually([&] { return std::filesystem::exists(dir / "bus"); });
  }

  bool up() const { return up_; }
  const std::string& address() const { return server_.address(); }
  bool serve(std::function<bool(GDBusConnection*)> setup) {
    return server_.serve(std::move(setup));
  }

 private:
  static Child start_daemon(const std::filesystem::path& dir, const std::string& address) {
    auto config = dir / "bus.conf";
    std::filesystem::create_directories(dir);
    std::ofstream(config)
        << "<busconfig><type>session</type><listen>" + address +
               "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    return spawn(
        {"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"}, {},
        false);
  }

  Child daemon_;  // stops after the server (members go in reverse order)
  BusServer server_;
  bool up_ = false;
};

// Registers the first interface of `xml` at `path` with `vtable` (its callbacks get
// `self`) and takes the well-known `name`.
inline bool own_name(GDBusConnection* c, const char* name, const char* path, const char* xml,
                     const GDBusInterfaceVTable* vtable, gpointer self) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (!node) return false;
  auto id = g_dbus_connection_register_object(c, path, node->interfaces[0], vtable, self, nullptr,
                                              nullptr);
  g_dbus_node_info_unref(node);
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (r) g_variant_unref(r);
  return id != 0 && r != nullptr;
}

}  // namespace trelk::test
