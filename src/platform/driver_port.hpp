#pragma once
// Loading the WireGuard driver library and reading the error code its entry points
// leave behind.
#include <cstdint>
#include <memory>

namespace trelk {

// A driver library that stays loaded until the process ends.
class DriverLibrary {
 public:
  virtual ~DriverLibrary() = default;
  // The address of an exported entry point, or null when the library lacks it.
  virtual void* entry_point(const char* name) = 0;
  // Which driver stands behind the entry points ("kernel", "wireguard-go"), for
  // the tunnel's statistics; empty where there is only one kind.
  virtual const char* driver_name() const { return ""; }
};

class DriverPort {
 public:
  virtual ~DriverPort() = default;

  // Loads the WireGuard driver library, or null when it cannot be found or loaded.
  // Windows: "wireguard.dll" through LoadLibraryExW with only the application
  // folder and System32 searched. Linux: our own "wireguard.so" (which drives
  // wireguard-go) from the executable's folder only. Any thread; each call loads
  // again, so callers keep the first result (load_wireguard does).
  virtual std::unique_ptr<DriverLibrary> load_wireguard_library() = 0;

  // The calling thread's last error code, read right after a failed entry point.
  // Windows: GetLastError. Linux: errno, which our driver library sets on failure.
  virtual std::uint32_t last_error() = 0;

  // Removes what a killed run of this program left of the tunnel, before this
  // process brings up its own. Linux: the "trelk" link and its wireguard-go unless
  // a running copy of this program holds them, and the routes marked as trelk's
  // (the relay's host route outlives the link); needs root, does nothing without
  // it. Windows: nothing. Any thread; safe to repeat.
  virtual void remove_leftover_tunnel() {}
};

}  // namespace trelk
