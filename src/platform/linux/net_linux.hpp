#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/net_port.hpp"

namespace trelk {

inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeIeee80211 = 71;

// rtnetlink for the tables, an ICMP socket for the echo. Each call opens its own
// sockets in the calling thread's network namespace.
class LinuxNet final : public NetPort {
 public:
  std::optional<std::vector<RouteRow>> ipv4_routes() override;
  std::optional<InterfaceState> interface_state(std::uint32_t if_index) override;
  std::optional<std::vector<InterfaceRow>> interface_table() override;
  std::optional<std::vector<AddressRow>> ipv4_addresses() override;
  std::vector<std::uint32_t> resolve_ipv4(const std::string& name) override;
  std::optional<EchoReply> echo(const EchoRequest& request) override;
};

struct LinuxLink {
  InterfaceRow row;
  std::string kind;  // IFLA_INFO_KIND ("veth", "bridge", ...); empty for a plain card
};

// Every link of the calling thread's network namespace (an RTM_GETLINK dump), with
// the interfaces that nl80211 lists marked as 802.11.
std::optional<std::vector<LinuxLink>> linux_links();

}  // namespace trelk
