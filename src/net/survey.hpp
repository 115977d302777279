#pragma once
// How the machine is connected: cable or Wi-Fi, and a survey of the Wi-Fi link
// with the access points that share its channel.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/net_port.hpp"
#include "platform/wifi_port.hpp"

namespace trelk {

inline constexpr const char* kNoConnection = "Нет подключения";

enum class WifiBand { G24, G5, G6 };

// Band and channel of a centre frequency in kHz. No band outside the three
// ranges; channel 0 where no channel is defined.
std::optional<WifiBand> band_of(std::uint32_t center_khz);
std::uint32_t channel_of(std::uint32_t center_khz);
const char* band_text(WifiBand band);  // "2.4", "5", "6"

// "ethernet" when a hardware Ethernet link is connected (a cable wins), else
// "wifi" for an 802.11 one; otherwise "Нет подключения". Nothing for an unread
// table fails the same way.
Result<std::string> connection_kind(const std::optional<std::vector<InterfaceRow>>& table);

// The `sys_wifi` object of one reading: ssid, signal, band, channel, rateMbps,
// neighbors, has5g, bestChannel.
Json wifi_survey(const WifiReading& reading);

}  // namespace trelk
