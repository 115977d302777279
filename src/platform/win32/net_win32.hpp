#pragma once
#include "platform/net_port.hpp"

namespace trelk {

// IP Helper for the tables, the ICMP helper API for the echo.
class Win32Net final : public NetPort {
 public:
  std::optional<std::vector<RouteRow>> ipv4_routes() override;
  std::optional<InterfaceState> interface_state(std::uint32_t if_index) override;
  std::optional<std::vector<AddressRow>> ipv4_addresses() override;
  std::vector<std::uint32_t> resolve_ipv4(const std::string& name) override;
  std::optional<EchoReply> echo(const EchoRequest& request) override;
};

}  // namespace trelk
