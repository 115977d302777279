/*
 * Linux backends for the tuning features. Services are queried and stopped through systemctl via
 * the injected child runner. Power profiles go through the power-profiles-daemon D-Bus properties,
 * and GameMode through its session-bus interface. Page cache size and dropping use files whose
 * paths are members. Display adapters come from DRM sysfs, named from a PCI id list. Disk space
 * comes from statvfs. Autostart entries are counted across the XDG config folders. Priority
 * classes map to nice values. Every bus method opens its own connection per call, and bus_call
 * drops error details, so a failure shows only as a null Variant.
 */
#include "platform/linux/tune_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>

#include "core/paths.hpp"
#include "platform/linux/gio_linux.hpp"
#include "sys/games.hpp"

namespace trelk {

namespace {

// Timeout for every D-Bus call made through bus_call.
constexpr int kBusTimeoutMs = 2000;

// Returns a null Variant on any error. A null reply_type leaves the reply's type unchecked.
// NO_AUTO_START keeps the bus from launching a service that is not already running.
Variant bus_call(GDBusConnection* c, const char* name, const char* path, const char* iface,
                 const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  auto* reply = g_dbus_connection_call_sync(
      c, name, path, iface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
  if (error) g_error_free(error);
  return Variant(reply);
}

constexpr const char* kPpdName = "net.hadess.PowerProfiles";
constexpr const char* kPpdPath = "/net/hadess/PowerProfiles";

// Properties.Get replies "(v)"; the unwrapped inner value is a new reference owned by the returned
// Variant, or null when the daemon or property is missing.
Variant ppd_get(GDBusConnection* c, const char* property) {
  auto reply = bus_call(c, kPpdName, kPpdPath, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", kPpdName, property), "(v)");
  if (!reply) return nullptr;
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  return Variant(inner);
}

// Matches a line only when the key is followed directly by ':', so "Cached" does not match
// "SwapCached:" or "CachedX:". Leading spaces of the value stay: "Cached:   2048 kB" yields "
// 2048 kB".
std::optional<std::string> meminfo_field(const std::string& text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
    if (line.substr(0, key.size()) == key && line.size() > key.size() && line[key.size()] == ':') {
      return std::string(line.substr(key.size() + 1));
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

// Base 16 also accepts a "0x" prefix, so a file holding "0x10de\n" gives 0x10de; empty text, parse
// errors and values above 0xFFFF give nullopt.
std::optional<std::uint16_t> hex_file(const std::string& path) {
  auto text = read_text_file(path_from_utf8(path));
  if (!text) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  auto v = std::strtoul(text->c_str(), &end, 16);
  if (errno || end == text->c_str() || v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// True for "card0" or "card12"; false for "card" alone and for connector entries such as
// "card0-HDMI-A-1".
bool is_card(const char* name) {
  std::string_view n(name);
  if (n.substr(0, 4) != "card" || n.size() == 4) return false;
  for (char c : n.substr(4)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string basename_of(const std::string& path) {
  auto cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Without a child runner this returns an empty ChildRun. --no-ask-password makes systemctl fail
// instead of prompting, and each call may run for up to 30 seconds.
ChildRun LinuxServices::systemctl(const char* verb, const std::string& name) {
  if (!child_) return {};
  return child_->run(systemctl_, {"--no-ask-password", verb, name}, std::chrono::seconds(30));
}

ServiceStop LinuxServices::stop_if_running(const std::string& name) {
  auto state = systemctl("is-active", name);
  // Without systemd is-active fails: nothing runs there, so nothing is touched.
  if (!state.started || state.exit_code != 0 || state.out.rfind("active", 0) != 0) {
    return ServiceStop::NotRunning;
  }
  auto stop = systemctl("stop", name);
  // Denied covers both systemctl failing to start and a nonzero exit from the stop.
  return stop.started && stop.exit_code == 0 ? ServiceStop::Stopped : ServiceStop::Denied;
}

void LinuxServices::start(const std::string& name) {
  systemctl("start", name);
}

// nullopt when the bus, the daemon or a string-typed value is missing.
std::optional<std::string> LinuxPower::active() {
  auto c = connect_bus(G_BUS_TYPE_SYSTEM, address_);
  if (!c) return std::nullopt;
  auto v = ppd_get(c.get(), "ActiveProfile");
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(v.get(), nullptr));
}

std::vector<std::string> LinuxPower::profiles() {
  std::vector<std::string> out;
  auto c = connect_bus(G_BUS_TYPE_SYSTEM, address_);
  if (!c) return out;
  auto v = ppd_get(c.get(), "Profiles");
  // Profiles is an array of dictionaries; each one's "Profile" string is collected, and entries
  // without it are skipped.
  if (!v || !g_variant_is_of_type(v.get(), G_VARIANT_TYPE("aa{sv}"))) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, v.get());
  GVariant* entry = nullptr;
  while ((entry = g_variant_iter_next_value(&iter))) {
    const char* name = nullptr;
    if (g_variant_lookup(entry, "Profile", "&s", &name) && name) out.emplace_back(name);
    g_variant_unref(entry);
  }
  return out;
}

bool LinuxPower::set_active(const std::string& plan) {
  auto c = connect_bus(G_BUS_TYPE_SYSTEM, address_);
  if (!c) return false;
  auto reply = bus_call(
      c.get(), kPpdName, kPpdPath, "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", kPpdName, "ActiveProfile", g_variant_new_string(plan.c_str())),
      nullptr);
  // Set replies with an empty tuple, so any non-null reply means success.
  return reply != nullptr;
}

// Offers only "performance", and only when the daemon lists it; otherwise empty.
std::vector<std::string> LinuxPower::high_plans() {
  for (const auto& p : profiles()) {
    if (p == "performance") return {p};
  }
  return {};
}

bool LinuxPower::acceptable(const std::string& plan) {
  for (const auto& p : profiles()) {
    if (p == plan) return true;
  }
  return false;
}

// Example: "Cached:  2048 kB" gives 2048 * 1024 = 2097152 bytes.
std::optional<std::uint64_t> LinuxMemory::cache_bytes() {
  auto text = read_text_file(path_from_utf8(meminfo_));
  if (!text) return std::nullopt;
  auto field = meminfo_field(*text, "Cached");
  if (!field) return std::nullopt;
  char* end = nullptr;
  auto kib = std::strtoull(field->c_str(), &end, 10);
  if (end == field->c_str()) return std::nullopt;
  return static_cast<std::uint64_t>(kib) * 1024;
}

// Writing "1" to the kernel's drop_caches file frees the page cache. Failure to open counts as
// NoPrivilege, and a failed write as Refused.
PurgeStatus LinuxMemory::purge() {
  int fd = ::open(drop_caches_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return PurgeStatus::NoPrivilege;
  bool written = ::write(fd, "1", 1) == 1;
  ::close(fd);
  return written ? PurgeStatus::Done : PurgeStatus::Refused;
}

std::vector<std::string> LinuxFacts::display_adapters() {
  std::vector<std::string> out;
  std::unique_ptr<DIR, DirCloser> dir(::opendir(drm_.c_str()));
  if (!dir) return out;
  std::vector<std::string> cards;
  while (auto* e = ::readdir(dir.get())) {
    if (is_card(e->d_name)) cards.emplace_back(e->d_name);
  }
  // card0, card1, ..., card10: the kernel's order.
  std::sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) {
    // Shorter names sort first, so card2 comes before card10.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  // The id list is read once for all cards; when it is unreadable, every card gets the numeric
  // fallback name.
  auto ids = read_text_file(path_from_utf8(pci_ids_));
  for (const auto& card : cards) {
    auto device = drm_ + "/" + card + "/device";
    char target[PATH_MAX];
    // The subsystem link's target ends in "pci" for PCI devices. Reading one byte less than the
    // buffer leaves room for the terminator.
    auto n = ::readlink((device + "/subsystem").c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (basename_of(target) != "pci") continue;  // virtual cards have no PCI parent
    auto vendor = hex_file(device + "/vendor");
    auto model = hex_file(device + "/device");
    if (!vendor || !model) continue;
    std::optional<std::string> name;
    if (ids) name = pci_name(*ids, *vendor, *model);
    if (!name) {
      char buf[32];
      // Fallback such as "PCI 10de:2684" when the ids are not in the list.
      std::snprintf(buf, sizeof buf, "PCI %04x:%04x", *vendor, *model);
      name = buf;
    }
    out.push_back(*name);
  }
  return out;
}

// Free space is what unprivileged users may use (f_bavail), in fragment-size units like the total.
std::optional<DiskSpace> LinuxFacts::system_drive() {
  struct statvfs s {};
  if (::statvfs(root_.c_str(), &s) != 0) return std::nullopt;
  return DiskSpace{static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize,
                   static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize};
}

// XDG_CONFIG_HOME counts only when it is absolute. Without HOME the result is
// "/.config/autostart".
std::string LinuxStartup::user_folder() {
  auto config = env_("XDG_CONFIG_HOME");
  if (config && !config->empty() && config->front() == '/') return *config + "/autostart";
  return env_("HOME").value_or("") + "/.config/autostart";
}

// The user folder comes first, then each absolute entry of XDG_CONFIG_DIRS (default /etc/xdg), so
// the user's own entries override system ones of the same name.
std::optional<unsigned> LinuxStartup::count() {
  std::vector<std::string> folders = {user_folder()};
  auto dirs = env_("XDG_CONFIG_DIRS");
  std::string list = dirs && !dirs->empty() ? *dirs : "/etc/xdg";
  std::size_t at = 0;
  while (at <= list.size()) {
    auto end = list.find(':', at);
    auto dir = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!dir.empty() && dir.front() == '/') folders.push_back(dir + "/autostart");
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // The first folder that has a name decides for it.
  std::map<std::string, bool> enabled;
  for (const auto& folder : folders) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
    if (!dir) continue;
    while (auto* e = ::readdir(dir.get())) {
      std::string name = e->d_name;
      // The name must have something before ".desktop".
      if (name.size() <= 8 || name.compare(name.size() - 8, 8, ".desktop") != 0) continue;
      if (enabled.count(name)) continue;
      GKeyFile* file = g_key_file_new();
      bool on = false;
      if (g_key_file_load_from_file(file, (folder + "/" + name).c_str(), G_KEY_FILE_NONE,
                                    nullptr)) {
        auto flag = [file](const char* key) {
          GError* error = nullptr;
          bool v = g_key_file_get_boolean(file, "Desktop Entry", key, &error);
          if (error) {
            g_error_free(error);
            return std::optional<bool>();
          }
          return std::optional<bool>(v);
        };
        // An entry is on unless Hidden is true or X-GNOME-Autostart-enabled is false; a missing or
        // malformed key takes the default. An unreadable file counts as off and still claims its
        // name.
        on = !flag("Hidden").value_or(false) && flag("X-GNOME-Autostart-enabled").value_or(true);
      }
      g_key_file_free(file);
      enabled[name] = on;
    }
  }
  unsigned n = 0;
  for (const auto& [name, on] : enabled) n += on ? 1 : 0;
  return n;
}

void LinuxStartup::open() {
  // Does nothing without a shell.
  if (shell_) shell_->open_url("file://" + user_folder());
}

std::optional<std::vector<FolderEntry>> LinuxFolders::list(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  std::vector<FolderEntry> out;
  while (auto* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat s {};
    if (::lstat((folder + "/" + name).c_str(), &s) != 0) continue;
    out.push_back({name, S_ISDIR(s.st_mode), S_ISLNK(s.st_mode)});
  }
  return out;
}

bool LinuxFolders::is_directory(const std::string& path) {
  struct stat s {};
  return ::stat(path.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

std::optional<std::string> LinuxFolders::read_file(const std::string& path) {
  return read_text_file(path_from_utf8(path));
}

bool LinuxGameModeDaemon::call(const char* method, std::uint32_t pid) {
  auto c = connect_bus(G_BUS_TYPE_SESSION, address_);
  // Both pids travel as gint32, so a pid above INT_MAX is rejected; the first argument is this
  // process as the requester.
  if (!c || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  auto reply = bus_call(
      c.get(), "com.feralinteractive.GameMode", "/com/feralinteractive/GameMode",
      "com.feralinteractive.GameMode", method,
      g_variant_new("(ii)", static_cast<gint32>(::getpid()), static_cast<gint32>(pid)), "(i)");
  if (!reply) return false;
  gint32 status = -1;
  g_variant_get(reply.get(), "(i)", &status);
  // The daemon reports refusal as a negative status.
  return status >= 0;
}

bool LinuxGameModeDaemon::register_game(std::uint32_t pid) {
  return call("RegisterGameByPID", pid);
}

void LinuxGameModeDaemon::unregister_game(std::uint32_t pid) {
  call("UnregisterGameByPID", pid);
}

std::unique_ptr<FolderPort> make_folder_port() {
  return std::make_unique<LinuxFolders>();
}

// Unknown classes map to nice 0. Example: 128 gives -10.
int nice_for_class(std::uint32_t cls) {
  switch (cls) {
    case 64:
      return 19;
    case 16384:
      return 10;
    case 32768:
      return -5;
    case 128:
      return -10;
    case 256:
      return -20;
    default:
      return 0;
  }
}

// Picks the row with the nearest nice, starting from the row for 0; the strict comparison keeps
// the earlier row on ties. Example: -15 is 5 from both -10 and -20, so -10's class 128 is kept; 5
// stays at 0's class 32.
std::uint32_t class_for_nice(int nice) {
  const std::pair<int, std::uint32_t> table[] = {{19, 64},    {10, 16384}, {0, 32},
                                                 {-5, 32768}, {-10, 128},  {-20, 256}};
  auto best = table[2];
  for (const auto& row : table) {
    if (std::abs(nice - row.first) < std::abs(nice - best.first)) best = row;
  }
  return best.second;
}

}  // namespace trelk
