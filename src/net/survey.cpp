/*
 * Classifies the machine's connection from the interface table, and turns one Wi-Fi reading into
 * the sys_wifi JSON object. band_of and channel_of map a centre frequency in kHz to a band and a
 * channel. wifi_survey applies them to the scanned BSS list to correct the link's own band and
 * channel and to count neighbours sharing the channel. It also detects a 5 or 6 GHz network under
 * the same SSID and picks the least crowded of channels 1, 6 and 11. connection_kind prefers a
 * connected hardware Ethernet link over Wi-Fi.
 */
#include "net/survey.hpp"

#include <algorithm>
#include <array>

#include "api/oauth.hpp"

namespace trelk {

namespace {

constexpr std::uint32_t kEthernet = 6;
constexpr std::uint32_t kIeee80211 = 71;
constexpr std::size_t kMaxSsid = 32;
constexpr std::array<std::uint32_t, 3> kCandidates = {1, 6, 11};

std::uint32_t distance(std::uint32_t a, std::uint32_t b) {
  return a > b ? a - b : b - a;
}

}  // namespace

std::optional<WifiBand> band_of(std::uint32_t khz) {
  // Upper bounds end in 999 kHz so that any frequency inside a range's last MHz still counts.
  if (khz >= 2400000 && khz <= 2500999) return WifiBand::G24;
  if (khz >= 4900000 && khz <= 5900999) return WifiBand::G5;
  if (khz >= 5925000 && khz <= 7125999) return WifiBand::G6;
  return std::nullopt;
}

std::uint32_t channel_of(std::uint32_t khz) {
  const std::uint32_t mhz = khz / 1000;
  if (mhz == 2484) return 14;
  // Example: 2437000 kHz is 2437 MHz, and (2437 - 2407) / 5 = 6.
  if (khz >= 2412000 && khz <= 2472999) return (mhz - 2407) / 5;
  // Example: 5180 MHz gives (5180 - 5000) / 5 = 36; frequencies from 4900 to 4999 MHz have a band
  // but channel 0.
  if (khz >= 5000000 && khz <= 5900999) return (mhz - 5000) / 5;
  // 6 GHz channels count from 5950 MHz; channel 2 (5935 MHz) alone lies below it.
  // Below 5950 the subtraction would wrap around to a huge channel.
  if (mhz == 5935) return 2;
  if (khz >= 5950000 && khz <= 7125999) return (mhz - 5950) / 5;
  return 0;
}

const char* band_text(WifiBand band) {
  switch (band) {
    case WifiBand::G24:
      return "2.4";
    case WifiBand::G5:
      return "5";
    case WifiBand::G6:
      return "6";
  }
  return "";
}

Result<std::string> connection_kind(const std::optional<std::vector<InterfaceRow>>& table) {
  if (!table) return Result<std::string>::failure(kNoConnection);
  bool ethernet = false;
  bool wifi = false;
  for (const auto& row : *table) {
    if (!row.up || !row.connected || !row.hardware) continue;
    // The flags accumulate over all rows, so a connected Ethernet adapter wins whatever order the
    // rows come in.
    ethernet |= row.type == kEthernet;
    wifi |= row.type == kIeee80211;
  }
  if (ethernet) return std::string("ethernet");
  if (wifi) return std::string("wifi");
  return Result<std::string>::failure(kNoConnection);
}

Json wifi_survey(const WifiReading& r) {
  const std::string ssid_raw = r.ssid.substr(0, std::min(r.ssid.size(), kMaxSsid));
  Json out = Json::object();
  out["ssid"] = ssid_raw.empty() ? Json(nullptr) : Json(valid_utf8(ssid_raw));
  out["signal"] = r.signal;
  const std::uint64_t rate = std::max(r.rx_rate_kbps, r.tx_rate_kbps);
  // Below 1000 kbps the rate is null; otherwise it is whole Mbps rounded down, for example 866700
  // kbps gives 866.
  out["rateMbps"] = rate > 999 ? Json(rate / 1000) : Json(nullptr);

  std::optional<std::uint32_t> channel = r.channel;
  std::optional<WifiBand> band;
  // Without a usable scan, the band is guessed from the channel alone: 1 to 14 means 2.4 GHz and
  // anything higher means 5 GHz, so 6 GHz is never guessed.
  if (channel) band = *channel < 15 ? WifiBand::G24 : WifiBand::G5;

  out["neighbors"] = nullptr;
  out["has5g"] = false;
  out["bestChannel"] = nullptr;
  if (r.bss) {
    auto own = std::find_if(r.bss->begin(), r.bss->end(),
                            [&](const WifiBss& e) { return e.bssid == r.bssid; });
    if (own != r.bss->end()) {
      // Our own BSS entry's frequency overrides the guess; an unknown range or channel 0 leaves
      // the earlier value.
      if (auto b = band_of(own->center_khz)) band = b;
      if (auto c = channel_of(own->center_khz); c != 0) channel = c;
    }
    const std::uint32_t here = channel.value_or(0);
    std::array<std::uint32_t, 3> counts{};
    std::uint32_t neighbors = 0;
    bool has5g = false;
    for (const auto& e : *r.bss) {
      // One access point advertises several networks under the same BSSID.
      if (e.bssid == r.bssid) continue;
      const auto e_band = band_of(e.center_khz);
      const auto e_channel = channel_of(e.center_khz);
      if (!ssid_raw.empty() && e.ssid == ssid_raw &&
          (e_band == WifiBand::G5 || e_band == WifiBand::G6)) {
        has5g = true;
      }
      if (e_band == WifiBand::G24) {
        for (std::size_t i = 0; i < kCandidates.size(); ++i) {
          // Each 2.4 GHz neighbour weighs on every candidate within four channels; channel 3
          // counts against both 1 and 6.
          if (distance(e_channel, kCandidates[i]) < 5) ++counts[i];
        }
      }
      if (band) {
        // On 2.4 GHz, channels up to four apart count as neighbours; on 5 and 6 GHz only the same
        // channel does.
        if (e_band == band &&
            (*band == WifiBand::G24 ? distance(e_channel, here) <= 4 : e_channel == here)) {
          ++neighbors;
        }
      } else if (!e_band && e_channel == here) {
        ++neighbors;
      }
    }
    out["neighbors"] = neighbors;
    out["has5g"] = has5g;
    if (band == WifiBand::G24) {
      // The first lowest count wins, so 1 before 6 before 11.
      auto best = std::min_element(counts.begin(), counts.end()) - counts.begin();
      out["bestChannel"] = kCandidates[static_cast<std::size_t>(best)];
    }
  }
  out["band"] = band ? Json(band_text(*band)) : Json(nullptr);
  out["channel"] = channel ? Json(*channel) : Json(nullptr);
  return out;
}

}  // namespace trelk
