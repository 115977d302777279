#pragma once
// Addresses, interface settings and routes on a tunnel interface, in the terms of
// the tunnel code. Addresses are network-order 32-bit values as in net_port.hpp;
// an interface is named by its LUID (Linux: the interface index).
#include <cstdint>

namespace trelk {

// Windows' code for "the object already exists"; the Linux adapter reports EEXIST
// with it too, so that one rule treats a repeated add as success on both systems.
inline constexpr std::uint32_t kErrorObjectAlreadyExists = 5010;

struct RouteSpec {
  std::uint64_t luid = 0;
  std::uint32_t destination = 0;  // network order
  std::uint8_t prefix_length = 0;
  std::uint32_t next_hop = 0;  // network order; 0 for on-link
  std::uint32_t metric = 0;
};

class RoutePort {
 public:
  virtual ~RoutePort() = default;

  // Assigns `address` with on-link prefix length 32 to the interface; 0 or the OS
  // code. Any thread; a repeat gives kErrorObjectAlreadyExists.
  // Windows: CreateUnicastIpAddressEntry (DAD state preferred). Linux: RTM_NEWADDR.
  virtual std::uint32_t add_address(std::uint64_t luid, std::uint32_t address) = 0;

  // Sets the interface's MTU and metric; false when the interface could not be read
  // (then nothing was changed). Any thread; repeat-safe.
  // Windows: Get/SetIpInterfaceEntry with the automatic metric off and site prefix
  // length 0. Linux has no interface metric: Windows adds the interface metric to
  // each route's own metric, so the Linux adapter remembers it and adds it to the
  // priority of every route it later creates on this interface.
  virtual bool set_interface(std::uint64_t luid, std::uint32_t mtu, std::uint32_t metric) = 0;

  // Creates a route with protocol "network management"; 0 or the OS code. Any
  // thread; a repeat gives kErrorObjectAlreadyExists.
  // Windows: CreateIpForwardEntry2. Linux: RTM_NEWROUTE in the main table, protocol
  // kTrelkRouteProtocol, link scope for on-link routes.
  virtual std::uint32_t add_route(const RouteSpec& route) = 0;

  // Deletes a route made by add_route; 0 or the OS code. Any thread.
  virtual std::uint32_t delete_route(const RouteSpec& route) = 0;
};

}  // namespace trelk
