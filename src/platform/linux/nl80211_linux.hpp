#pragma once
// nl80211 over generic netlink: the wireless interfaces, the station an interface
// is associated with, the cached scan results and the power-save switch. Every
// call opens its own socket in the calling thread's network namespace.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <linux/netlink.h>

#include "platform/wifi_port.hpp"

namespace trelk::nl80211 {

struct Interface {
  std::uint32_t if_index = 0;
  std::uint32_t iftype = 0;
  std::optional<std::uint32_t> freq_khz;  // the operating channel's centre
  std::string ssid;                       // raw bytes; empty when not reported
};

struct Station {
  Bssid bssid{};
  std::optional<int> signal_dbm;
  std::uint64_t rx_kbps = 0;
  std::uint64_t tx_kbps = 0;
};

// The nl80211 family id, or nothing when the kernel has no wireless stack.
std::optional<std::uint16_t> family();

std::vector<Interface> interfaces(std::uint16_t family);
// The interface indexes nl80211 lists; empty without the family.
std::set<std::uint32_t> wireless_indexes();

// The access point a station interface is associated with, or nothing.
std::optional<Station> station(std::uint16_t family, std::uint32_t if_index);

// The cached scan results (no new scan); nothing when they cannot be read.
std::optional<std::vector<WifiBss>> scan(std::uint16_t family, std::uint32_t if_index);

// One NL80211_CMD_NEW_SCAN_RESULTS message as an access point. Nothing when it holds
// no BSS or a malformed one. Every length comes from the message and is checked
// against it.
std::optional<WifiBss> read_scan_message(const nlmsghdr* message);

// The SSID element (id 0) of an information-element list: at most 32 bytes, empty
// when absent or when the list is cut short before the element ends.
std::string ssid_element(const std::uint8_t* ies, std::size_t size);

// 0..100 from dBm: 2 × (dBm + 100), clamped, the mapping Windows documents.
std::uint32_t signal_quality(int dbm);

// Power save of an interface: on or off, or nothing when it cannot be read.
std::optional<bool> power_save(std::uint16_t family, std::uint32_t if_index);
// 0 or the errno of the failure.
int set_power_save(std::uint16_t family, std::uint32_t if_index, bool on);

}  // namespace trelk::nl80211

namespace trelk {

class LinuxWifi final : public WifiPort {
 public:
  std::optional<WifiReading> read() override;
};

}  // namespace trelk
