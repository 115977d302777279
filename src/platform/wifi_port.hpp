#pragma once
// The connected Wi-Fi link and the access points around it, as the survey reads
// them. Frequencies are centre frequencies in kHz and rates kbit/s, as Windows
// reports them; the Linux adapter converts to the same units.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace trelk {

using Bssid = std::array<std::uint8_t, 6>;

struct WifiBss {
  Bssid bssid{};
  std::string ssid;  // raw bytes, at most 32
  std::uint32_t center_khz = 0;
};

struct WifiReading {
  std::string ssid;  // raw bytes of the connected network's name, at most 32
  Bssid bssid{};
  std::uint32_t signal = 0;  // 0..100
  std::uint64_t rx_rate_kbps = 0;
  std::uint64_t tx_rate_kbps = 0;
  // The channel-number query; nothing when it failed.
  std::optional<std::uint32_t> channel;
  // The visible access points; nothing when the list could not be read.
  std::optional<std::vector<WifiBss>> bss;
};

class WifiPort {
 public:
  virtual ~WifiPort() = default;

  // The first connected Wi-Fi interface's link, or nothing when there is none, the
  // WLAN service cannot be opened or the connection cannot be queried. Any thread;
  // blocks; opens and closes its own handles on every call.
  // Linux: nl80211 over generic netlink; no nl80211 family gives nothing. The
  // cached scan results are read; no new scan is started.
  virtual std::optional<WifiReading> read() = 0;
};

}  // namespace trelk
