#pragma once
#include <map>
#include <mutex>
#include <string>

#include "platform/driver_port.hpp"
#include "platform/route_port.hpp"

namespace trelk {

// rtnetlink through libmnl; each call opens its own socket in the calling thread's
// network namespace. Codes are errno values, EEXIST given as
// kErrorObjectAlreadyExists.
class LinuxRoutes final : public RoutePort {
 public:
  std::uint32_t add_address(std::uint64_t luid, std::uint32_t address) override;
  bool set_interface(std::uint64_t luid, std::uint32_t mtu, std::uint32_t metric) override;
  std::uint32_t add_route(const RouteSpec& route) override;
  std::uint32_t delete_route(const RouteSpec& route) override;
  std::string route_interface(const std::string& destination) override;
  std::string adapter_present(const std::string& name) override;

 private:
  std::uint32_t priority(const RouteSpec& route);
  std::mutex mutex_;
  std::map<std::uint64_t, std::uint32_t> interface_metric_;
};

// WireGuard in the kernel when it has it (resolving the "wireguard" generic netlink
// family decides, and loads the module where modules exist); otherwise our own
// driver library over wireguard-go, "wireguard.so", looked for only in `folder`
// (by default the folder of the running executable): never the library path.
// TRELK_WIREGUARD_DRIVER "kernel" or "wireguard-go" allows only that one. The
// choice goes to stderr, the service's log.
class LinuxDriver final : public DriverPort {
 public:
  LinuxDriver();
  explicit LinuxDriver(std::string folder) : folder_(std::move(folder)) {}
  std::unique_ptr<DriverLibrary> load_wireguard_library() override;
  std::uint32_t last_error() override;
  void remove_leftover_tunnel() override;

 private:
  std::unique_ptr<DriverLibrary> load_wireguard_go();
  std::string folder_;
};

inline constexpr const char* kLinuxDriverFile = "wireguard.so";

// The rtnetlink protocol of every route trelk makes ("proto 116" in `ip route`),
// so that a later start can find the ones a crashed run left behind.
inline constexpr unsigned char kTrelkRouteProtocol = 116;

// Removes what a run that died left of the tunnel `name`, in the calling thread's
// network namespace: the link, with the wireguard-go in this namespace serving it
// unless that one's parent is a running copy of this program (then nothing is
// touched: a live tunnel), and every main-table route marked as ours (also when
// there is no link: the relay's host route outlives it). True when a stale link
// was removed.
bool remove_stale_tunnel(const std::string& name);

}  // namespace trelk
