#pragma once
// What PC optimisation needs from the OS: the registry, the update services, the
// power plan, the memory purge, a few machine facts, the start-up programs and a
// folder lister. Each is shaped after the Windows calls; the Linux adapters do the
// nearest real thing or nothing at all (they never pretend to a Windows state).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace trelk {

enum class RegRoot { CurrentUser, LocalMachine };
// Default: no view flag. View64 / View32: KEY_WOW64_64KEY / KEY_WOW64_32KEY.
enum class RegView { Default, View64, View32 };

struct RegValueInfo {
  std::string name;
  // The first data byte when the value has data and it fits a 64-byte buffer.
  std::optional<std::uint8_t> first_byte;
};

// Windows: RegGetValueW, RegSetKeyValueW, RegDeleteKeyValueW, RegEnumValueW,
// RegEnumKeyExW. Linux has no registry: every read fails, every write is refused.
// Any thread; each call opens and closes its own keys.
class RegistryPort {
 public:
  virtual ~RegistryPort() = default;
  // False on Linux: callers then skip what lives only in the registry.
  virtual bool supported() = 0;
  // REG_DWORD only; nothing when the key or value is missing or of another type.
  virtual std::optional<std::uint32_t> get_dword(RegRoot root, const std::string& key,
                                                 const std::string& name, RegView view) = 0;
  // REG_SZ into a buffer of `max_units` UTF-16 units (terminator included); a
  // longer value counts as unreadable.
  virtual std::optional<std::string> get_string(RegRoot root, const std::string& key,
                                                const std::string& name, RegView view,
                                                std::size_t max_units) = 0;
  // The key is created when it is missing.
  virtual bool set_dword(RegRoot root, const std::string& key, const std::string& name,
                         std::uint32_t value) = 0;
  virtual bool set_string(RegRoot root, const std::string& key, const std::string& name,
                          const std::string& value) = 0;
  virtual bool delete_value(RegRoot root, const std::string& key, const std::string& name) = 0;
  // Every value of the key, names of any length; empty when it cannot be opened.
  virtual std::vector<RegValueInfo> values(RegRoot root, const std::string& key, RegView view) = 0;
  // Subkey names up to 256 UTF-16 units; empty when the key cannot be opened.
  virtual std::vector<std::string> subkeys(RegRoot root, const std::string& key, RegView view) = 0;
};

enum class ServiceStop {
  Stopped,     // it ran and was told to stop
  NotRunning,  // not running, or its state could not be read: left alone
  Denied,      // the manager, the service or the stop request refused
};

// The system's update services. Windows: the SCM (OpenSCManagerW, OpenServiceW,
// QueryServiceStatus, ControlService, StartServiceW). Linux: systemctl
// --no-ask-password is-active/stop/start on the apt timers (stopping a timer
// starts nothing new and kills no running dpkg); without systemd nothing is
// running, so nothing is touched. Any thread; blocks for the child on Linux.
class ServiceControlPort {
 public:
  virtual ~ServiceControlPort() = default;
  // The services game mode stops, in order.
  virtual std::vector<std::string> update_services() = 0;
  virtual ServiceStop stop_if_running(const std::string& name) = 0;
  // Failures are ignored by every caller.
  virtual void start(const std::string& name) = 0;
};

// The active power plan. Windows: powercfg /getactivescheme and /setactive (GUIDs).
// Linux: power-profiles-daemon's ActiveProfile on the system bus (profile names);
// no daemon means no plan. Any thread; blocks.
class PowerPlanPort {
 public:
  virtual ~PowerPlanPort() = default;
  // Lower-case GUID or profile name; nothing when it cannot be read.
  virtual std::optional<std::string> active() = 0;
  virtual bool set_active(const std::string& plan) = 0;
  // The high-performance plans, the preferred one first.
  virtual std::vector<std::string> high_plans() = 0;
  // Whether `plan` may be handed to set_active from outside input (a restore):
  // Windows: an 8-4-4-4-12 hex GUID; Linux: a profile the daemon lists.
  virtual bool acceptable(const std::string& plan) = 0;
};

enum class PurgeStatus { Done, NoPrivilege, Refused };

// The clean file cache. Windows: the standby list (SeProfileSingleProcessPrivilege,
// NtSetSystemInformation(80, 4)); its size is GetPerformanceInfo's SystemCache.
// Linux: "1" into /proc/sys/vm/drop_caches (no sync: dirty pages stay); its size
// is "Cached" in /proc/meminfo. Any thread.
class MemoryPort {
 public:
  virtual ~MemoryPort() = default;
  virtual std::optional<std::uint64_t> cache_bytes() = 0;
  virtual PurgeStatus purge() = 0;
};

struct DiskSpace {
  std::uint64_t available = 0;  // to the caller
  std::uint64_t total = 0;
};

// Windows: PowerShell Get-CimInstance Win32_VideoController, GetDiskFreeSpaceExW on
// %SystemDrive%\. Linux: /sys/class/drm cards with a PCI parent named from pci.ids,
// statvfs("/"). Any thread; blocks.
class MachineFactsPort {
 public:
  virtual ~MachineFactsPort() = default;
  // Adapter names, one per line, unfiltered.
  virtual std::vector<std::string> display_adapters() = 0;
  virtual std::optional<DiskSpace> system_drive() = 0;
};

// Start-up programs. Windows keeps them in the registry and the Startup folders,
// which the portable count reads (count gives nothing). Linux: XDG autostart.
class StartupPort {
 public:
  virtual ~StartupPort() = default;
  // Enabled autostart entries; nothing where the portable registry count applies.
  virtual std::optional<unsigned> count() = 0;
  // Windows: taskmgr.exe /0 /startup. Linux: the user's autostart folder in the file
  // manager. Never waits; failures are ignored.
  virtual void open() = 0;
};

struct FolderEntry {
  std::string name;
  bool directory = false;
  // A symbolic link or a junction (a name-surrogate reparse point): never entered.
  bool link = false;
};

// Folder listing and small file reads with UTF-8 paths. Windows: FindFirstFileExW
// with the reparse tag (mingw's std::filesystem misses junctions). Linux: readdir +
// lstat. Any thread.
class FolderPort {
 public:
  virtual ~FolderPort() = default;
  virtual char separator() = 0;
  // Entries other than "." and ".."; nothing when the folder cannot be listed.
  virtual std::optional<std::vector<FolderEntry>> list(const std::string& folder) = 0;
  virtual bool is_directory(const std::string& path) = 0;
  virtual std::optional<std::string> read_file(const std::string& path) = 0;
};

// Feral GameMode on the session bus (Linux). Windows has none. Failures are silent.
class GameModeDaemonPort {
 public:
  virtual ~GameModeDaemonPort() = default;
  virtual bool register_game(std::uint32_t pid) = 0;
  virtual void unregister_game(std::uint32_t pid) = 0;
};

// The real folder lister of this target, for code and tests that need no Platform.
std::unique_ptr<FolderPort> make_folder_port();

}  // namespace trelk
