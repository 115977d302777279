#pragma once
// The Linux edition of the optimisation ports. Paths and bus addresses are
// injectable so tests drive them with stand-ins; the defaults are the real ones.
#include <functional>
#include <optional>
#include <string>

#include "platform/child_port.hpp"
#include "platform/shell_port.hpp"
#include "platform/tune_ports.hpp"

namespace trelk {

// No registry: reads fail, writes are refused. Nothing is emulated.
class LinuxRegistry final : public RegistryPort {
 public:
  bool supported() override { return false; }
  std::optional<std::uint32_t> get_dword(RegRoot, const std::string&, const std::string&,
                                         RegView) override {
    return std::nullopt;
  }
  std::optional<std::string> get_string(RegRoot, const std::string&, const std::string&, RegView,
                                        std::size_t) override {
    return std::nullopt;
  }
  bool set_dword(RegRoot, const std::string&, const std::string&, std::uint32_t) override {
    return false;
  }
  bool set_string(RegRoot, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  bool delete_value(RegRoot, const std::string&, const std::string&) override { return false; }
  std::vector<RegValueInfo> values(RegRoot, const std::string&, RegView) override { return {}; }
  std::vector<std::string> subkeys(RegRoot, const std::string&, RegView) override { return {}; }
};

// The apt timers through systemctl. Stopping a timer only keeps it from starting
// the next run: a dpkg that runs is never killed. Without a child runner or
// without systemd (is-active fails) nothing counts as running.
class LinuxServices final : public ServiceControlPort {
 public:
  LinuxServices(ChildPort* child, std::string systemctl = "/usr/bin/systemctl")
      : child_(child), systemctl_(std::move(systemctl)) {}
  std::vector<std::string> update_services() override {
    return {"apt-daily.timer", "apt-daily-upgrade.timer"};
  }
  ServiceStop stop_if_running(const std::string& name) override;
  void start(const std::string& name) override;

 private:
  ChildRun systemctl(const char* verb, const std::string& name);
  ChildPort* child_;
  std::string systemctl_;
};

// power-profiles-daemon (net.hadess.PowerProfiles) on the system bus, or on
// `bus_address` when given. "performance" is the one high plan, and only when the
// daemon lists it (it needs cpufreq support).
class LinuxPower final : public PowerPlanPort {
 public:
  explicit LinuxPower(std::optional<std::string> bus_address = std::nullopt)
      : address_(std::move(bus_address)) {}
  std::optional<std::string> active() override;
  bool set_active(const std::string& plan) override;
  std::vector<std::string> high_plans() override;
  bool acceptable(const std::string& plan) override;

 private:
  std::vector<std::string> profiles();
  std::optional<std::string> address_;
};

// "1" into drop_caches: the clean page cache only (no sync, which could stall).
class LinuxMemory final : public MemoryPort {
 public:
  explicit LinuxMemory(std::string drop_caches = "/proc/sys/vm/drop_caches",
                       std::string meminfo = "/proc/meminfo")
      : drop_caches_(std::move(drop_caches)), meminfo_(std::move(meminfo)) {}
  std::optional<std::uint64_t> cache_bytes() override;
  PurgeStatus purge() override;

 private:
  std::string drop_caches_;
  std::string meminfo_;
};

// Cards of /sys/class/drm with a PCI parent, named from pci.ids; statvfs of "/".
class LinuxFacts final : public MachineFactsPort {
 public:
  explicit LinuxFacts(std::string drm = "/sys/class/drm",
                      std::string pci_ids = "/usr/share/misc/pci.ids", std::string root = "/")
      : drm_(std::move(drm)), pci_ids_(std::move(pci_ids)), root_(std::move(root)) {}
  std::vector<std::string> display_adapters() override;
  std::optional<DiskSpace> system_drive() override;

 private:
  std::string drm_;
  std::string pci_ids_;
  std::string root_;
};

// XDG autostart: ".desktop" files of the user's folder ($XDG_CONFIG_HOME or
// ~/.config) shadow those of the system folders ($XDG_CONFIG_DIRS or /etc/xdg) by
// name; Hidden=true or X-GNOME-Autostart-enabled=false is a disabled entry.
class LinuxStartup final : public StartupPort {
 public:
  using Env = std::function<std::optional<std::string>(const char*)>;
  LinuxStartup(Env env, ShellPort* shell) : env_(std::move(env)), shell_(shell) {}
  std::optional<unsigned> count() override;
  void open() override;
  std::string user_folder();

 private:
  Env env_;
  ShellPort* shell_;
};

class LinuxFolders final : public FolderPort {
 public:
  char separator() override { return '/'; }
  std::optional<std::vector<FolderEntry>> list(const std::string& folder) override;
  bool is_directory(const std::string& path) override;
  std::optional<std::string> read_file(const std::string& path) override;
};

// Feral GameMode (com.feralinteractive.GameMode) on the session bus, or on
// `bus_address`. An absent daemon or bus is silently nothing; it is never
// started on demand.
class LinuxGameModeDaemon final : public GameModeDaemonPort {
 public:
  explicit LinuxGameModeDaemon(std::optional<std::string> bus_address = std::nullopt)
      : address_(std::move(bus_address)) {}
  bool register_game(std::uint32_t pid) override;
  void unregister_game(std::uint32_t pid) override;

 private:
  bool call(const char* method, std::uint32_t pid);
  std::optional<std::string> address_;
};

// Nice values for the Windows priority classes, and back (the nearest class).
int nice_for_class(std::uint32_t cls);
std::uint32_t class_for_nice(int nice);

}  // namespace trelk
