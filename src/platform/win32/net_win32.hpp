#pragma once
#include <memory>
#include <string>

#include "platform/child_port.hpp"
#include "platform/net_port.hpp"
#include "platform/nic_port.hpp"

namespace trelk {

// IP Helper for the tables, the ICMP helper API for the echo.
class Win32Net final : public NetPort {
 public:
  std::optional<std::vector<RouteRow>> ipv4_routes() override;
  std::optional<InterfaceState> interface_state(std::uint32_t if_index) override;
  std::optional<std::vector<InterfaceRow>> interface_table() override;
  std::optional<std::vector<AddressRow>> ipv4_addresses() override;
  std::vector<std::uint32_t> resolve_ipv4(const std::string& name) override;
  std::optional<EchoReply> echo(const EchoRequest& request) override;
};

// The network adapter settings through PowerShell, run by `child` (may be null).
std::unique_ptr<NicPort> make_win32_nic(ChildPort* child);

// The system's text for an error code, with " (код N)".
std::string system_error_text(std::uint32_t code);

}  // namespace trelk
