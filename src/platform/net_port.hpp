#pragma once
// Routes, interfaces, addresses and ICMP echo, in the terms the ping and tunnel code
// use. IPv4 addresses are 32-bit values in network byte order, as Windows stores
// them; the Linux adapter keeps the same order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trelk {

struct RouteRow {
  std::uint32_t destination = 0;  // network order
  std::uint8_t prefix_length = 0;
  std::uint32_t next_hop = 0;  // network order; 0 for an on-link route
  std::uint32_t metric = 0;
  std::uint32_t if_index = 0;
  std::uint64_t luid = 0;  // Linux: the interface index
};

struct InterfaceState {
  // Windows: MIB_IF_ROW2.HardwareInterface. Linux: an Ethernet or 802.11 link that
  // is not a bridge, bond or other virtual master, nor loopback, tun or wireguard.
  bool hardware = false;
  bool up = false;  // Windows: OperStatus == IfOperStatusUp
};

// One row of the interface table, as `sys_connection` looks at it.
struct InterfaceRow {
  std::uint32_t if_index = 0;
  std::string name;
  // IANA ifType: 6 Ethernet, 71 IEEE 802.11. Linux: 71 for a link that nl80211
  // lists, 6 for any other Ethernet-typed link, 0 for the rest.
  std::uint32_t type = 0;
  bool hardware = false;   // as InterfaceState::hardware
  bool up = false;         // Windows: OperStatus up. Linux: as InterfaceState::up
  bool connected = false;  // Windows: MediaConnectState connected. Linux: operstate up
};

struct AddressRow {
  std::uint32_t if_index = 0;
  std::uint32_t address = 0;  // network order
};

struct EchoRequest {
  std::uint32_t destination = 0;  // network order
  std::uint32_t source = 0;       // 0: let routing choose
  // Interface to leave through, 0 for none. Linux needs it to get around a more
  // specific tunnel route (a source address alone does not); Windows honours the
  // source address and ignores this.
  std::uint32_t via_if_index = 0;
  std::vector<std::uint8_t> payload;
  std::uint32_t timeout_ms = 0;
};

struct EchoReply {
  bool success = false;      // an echo reply came back (IP_SUCCESS)
  std::uint32_t status = 0;  // OS status of the reply when not a success
  std::uint32_t round_trip_ms = 0;
};

class NetPort {
 public:
  virtual ~NetPort() = default;

  // The IPv4 route table in table order, or nothing when it cannot be read.
  // Any thread; reads afresh on every call.
  virtual std::optional<std::vector<RouteRow>> ipv4_routes() = 0;

  // State of one interface, or nothing when the index is unknown.
  virtual std::optional<InterfaceState> interface_state(std::uint32_t if_index) = 0;

  // Every interface in table order, or nothing when the table cannot be read.
  // Any thread; reads afresh on every call.
  virtual std::optional<std::vector<InterfaceRow>> interface_table() = 0;

  // The IPv4 unicast addresses in table order, or nothing when unreadable.
  virtual std::optional<std::vector<AddressRow>> ipv4_addresses() = 0;

  // getaddrinfo with port 0: the IPv4 results in the order returned (IPv6 skipped).
  virtual std::vector<std::uint32_t> resolve_ipv4(const std::string& name) = 0;

  // One echo request; blocks until the reply or the time-out. Nothing when no
  // reply came or the ICMP channel could not be opened.
  virtual std::optional<EchoReply> echo(const EchoRequest& request) = 0;
};

}  // namespace trelk
