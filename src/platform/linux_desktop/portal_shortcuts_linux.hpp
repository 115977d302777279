#pragma once
// Global shortcuts through the XDG desktop portal (org.freedesktop.portal.
// GlobalShortcuts), for Wayland sessions, where no program may grab keys: the
// portal binds the shortcuts once (the desktop may ask the user to confirm or
// change the keys) and signals each activation.
#include <gio/gio.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace trelk {

struct PortalShortcut {
  std::string id;
  std::string description;
  std::string preferred_trigger;  // in the XDG shortcut format: "ALT+b"
};

class PortalShortcuts {
 public:
  using Activated = std::function<void(const std::string& id)>;
  // The binding settled: true with the trigger the portal reports for each id
  // (empty where it gave none), or false when there is no portal or it refused.
  // Called again when the user changes the keys later.
  using Bound = std::function<void(bool ok, const std::map<std::string, std::string>& triggers)>;

  // `bus` is the session bus (a reference is taken). Replies and signals arrive on
  // the thread-default main context of the caller of start().
  PortalShortcuts(GDBusConnection* bus, std::vector<PortalShortcut> shortcuts, Activated activated,
                  Bound bound);
  ~PortalShortcuts();
  PortalShortcuts(const PortalShortcuts&) = delete;
  PortalShortcuts& operator=(const PortalShortcuts&) = delete;

  // Asks whether the portal offers the interface, then for a session and the
  // binding. Never blocks.
  void start();

 private:
  struct Step;
  void create_session();
  void bind(const std::string& session);
  void settle(bool ok, GVariant* shortcuts);
  // Calls `method` with a request token and waits for its Response signal.
  void request(const char* method, GVariant* args_without_options, GVariantBuilder* options,
               void (*on_response)(PortalShortcuts*, guint32 code, GVariant* results));
  std::string request_path(const std::string& token) const;

  GDBusConnection* bus_;
  std::vector<PortalShortcut> shortcuts_;
  Activated activated_;
  Bound bound_;
  std::string session_;
  unsigned tokens_ = 0;
  std::vector<guint> subscriptions_;
  GCancellable* cancel_;
};

}  // namespace trelk
