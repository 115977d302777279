#pragma once
// WireGuard in the Linux kernel, driven over generic netlink (devices, peers) and
// rtnetlink (links): the second Linux driver behind the driver port, chosen over
// wireguard-go whenever the kernel knows the "wireguard" family.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/driver_port.hpp"

namespace trelk {

// Opens the socket of one exchange for a netlink protocol (NETLINK_ROUTE,
// NETLINK_GENERIC): a descriptor, or -1 with errno set. The product opens real
// netlink sockets; tests hand out one end of a socketpair to a stand-in kernel.
using NetlinkOpener = std::function<int(int protocol)>;
int open_kernel_netlink(int protocol);

// The size of one request we build. The kernel takes larger ones, but a set of
// a couple of thousand allowed IPs is split into several messages either way.
inline constexpr std::size_t kWgMessageSize = 8192;

// The driver's operations on kernel devices, each an exchange on sockets from
// `open`. Codes are 0 or an errno. Configurations use the driver library's binary
// layout both ways. Thread-safe: nothing is shared between calls but the family id.
class KernelWireGuard {
 public:
  explicit KernelWireGuard(NetlinkOpener open = open_kernel_netlink,
                           std::size_t message_size = kWgMessageSize);

  // Looks the family up (the kernel loads the module for it where it can): 0, or
  // ENOENT when this kernel has no WireGuard.
  int resolve();

  int create_link(const std::string& name, unsigned& index);
  int delete_link(unsigned index);
  int set_link_up(unsigned index, bool up);
  // The layout is checked whole before the first message goes out; a large set
  // goes as several messages, the replace flags only where they first apply.
  int set_device(unsigned index, const std::uint8_t* blob, std::size_t size);
  // The device as a dump, a peer split across messages joined again.
  int get_device(unsigned index, std::vector<std::uint8_t>& blob);

 private:
  int family(std::uint16_t& id);
  NetlinkOpener open_;
  std::size_t message_size_;
  std::mutex mutex_;
  std::optional<std::uint16_t> family_;
};

// A driver library whose six entry points act through `kernel`; what it reports
// as its driver is "kernel". The entry points carry no context, so the library
// made last is the one they use.
std::unique_ptr<DriverLibrary> kernel_driver_library(std::shared_ptr<KernelWireGuard> kernel);

// Held (flock) by a process for as long as it owns the kernel link `name`: a kernel
// link has no process of its own to show it is alive.
std::string kernel_link_lock_path(const std::string& name);

}  // namespace trelk
