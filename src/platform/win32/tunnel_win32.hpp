#pragma once
#include "platform/driver_port.hpp"
#include "platform/child_port.hpp"
#include "platform/route_port.hpp"

namespace trelk {

// IP Helper. Every call is looked up with GetProcAddress first, so the same binary
// runs where an export is missing (Wine lacks the writes): such a call gives
// ERROR_PROC_NOT_FOUND (127).
class Win32Routes final : public RoutePort {
 public:
  // `child` runs PowerShell for the two self-test questions; without it they
  // answer empty, as when PowerShell cannot be started.
  explicit Win32Routes(ChildPort* child = nullptr) : child_(child) {}
  std::uint32_t add_address(std::uint64_t luid, std::uint32_t address) override;
  bool set_interface(std::uint64_t luid, std::uint32_t mtu, std::uint32_t metric) override;
  std::uint32_t add_route(const RouteSpec& route) override;
  std::uint32_t delete_route(const RouteSpec& route) override;
  std::string route_interface(const std::string& destination) override;
  std::string adapter_present(const std::string& name) override;

 private:
  std::string powershell(const std::string& command);
  ChildPort* child_;
};

// WireGuardNT's "wireguard.dll", from the application folder or System32 only.
class Win32Driver final : public DriverPort {
 public:
  std::unique_ptr<DriverLibrary> load_wireguard_library() override;
  std::uint32_t last_error() override;
};

}  // namespace trelk
