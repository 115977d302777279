/*
 * Queries and sets 802.11 state through nl80211 generic netlink, and fills the WifiReading of the
 * connected interface. Each query builds a GenlRequest for one command and sends it. It then
 * parses attributes out of each answer of the nl80211 family type, using a libmnl callback that
 * writes into a struct passed by pointer. LinuxWifi::read ties these together: it lists interfaces
 * and takes the first station or P2P client that has a station entry. It reads that entry's rates
 * and signal, scans the cached BSS list, and falls back to that list for the SSID.
 */
#include "platform/linux/nl80211_linux.hpp"

#include <libmnl/libmnl.h>
#include <linux/nl80211.h>

#include <algorithm>
#include <cstring>

#include "net/survey.hpp"
#include "platform/linux/genl_linux.hpp"

namespace trelk::nl80211 {

namespace {

constexpr std::size_t kMaxSsid = 32;
constexpr std::uint8_t kSsidElement = 0;

using linux_nl::genl_attr_offset;
using linux_nl::GenlRequest;

bool u32_attr(const nlattr* attr) {
  return mnl_attr_validate(attr, MNL_TYPE_U32) >= 0;
}

std::string binary(const nlattr* attr, std::size_t limit) {
  const auto* p = static_cast<const char*>(mnl_attr_get_payload(attr));
  // Copies at most limit payload bytes, embedded zeros included, since an SSID may hold any bytes.
  return std::string(p, std::min<std::size_t>(mnl_attr_get_payload_len(attr), limit));
}

std::optional<Bssid> mac(const nlattr* attr) {
  // Only a payload of exactly a Bssid's size is accepted.
  if (mnl_attr_get_payload_len(attr) != sizeof(Bssid)) return std::nullopt;
  Bssid out;
  std::memcpy(out.data(), mnl_attr_get_payload(attr), out.size());
  return out;
}

int interface_attr(const nlattr* attr, void* data) {
  auto* out = static_cast<Interface*>(data);
  switch (mnl_attr_get_type(attr)) {
    case NL80211_ATTR_IFINDEX:
      if (u32_attr(attr)) out->if_index = mnl_attr_get_u32(attr);
      break;
    case NL80211_ATTR_IFTYPE:
      if (u32_attr(attr)) out->iftype = mnl_attr_get_u32(attr);
      break;
    case NL80211_ATTR_WIPHY_FREQ:
      // Frequency is summed in kHz, so the MHz value and the offset may arrive in either order:
      // 5180 MHz with offset 0 gives 5,180,000 kHz.
      if (u32_attr(attr)) out->freq_khz = out->freq_khz.value_or(0) + mnl_attr_get_u32(attr) * 1000;
      break;
    case NL80211_ATTR_WIPHY_FREQ_OFFSET:
      if (u32_attr(attr)) out->freq_khz = out->freq_khz.value_or(0) + mnl_attr_get_u32(attr);
      break;
    case NL80211_ATTR_SSID:
      out->ssid = binary(attr, kMaxSsid);
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

// Rate info: 100 kbit/s units, the 32-bit form preferred.
int rate_attr(const nlattr* attr, void* data) {
  auto* kbps = static_cast<std::uint64_t*>(data);
  // Example: BITRATE32 of 8667 gives 866,700 kbit/s and replaces any 16-bit value; a 16-bit value
  // only fills a result that is still zero.
  if (mnl_attr_get_type(attr) == NL80211_RATE_INFO_BITRATE32 && u32_attr(attr)) {
    *kbps = std::uint64_t{mnl_attr_get_u32(attr)} * 100;
  } else if (mnl_attr_get_type(attr) == NL80211_RATE_INFO_BITRATE && *kbps == 0 &&
             mnl_attr_validate(attr, MNL_TYPE_U16) >= 0) {
    *kbps = std::uint64_t{mnl_attr_get_u16(attr)} * 100;
  }
  return MNL_CB_OK;
}

int station_info_attr(const nlattr* attr, void* data) {
  auto* out = static_cast<Station*>(data);
  switch (mnl_attr_get_type(attr)) {
    case NL80211_STA_INFO_SIGNAL:
      if (mnl_attr_validate(attr, MNL_TYPE_U8) >= 0) {
        // The byte is read as signed: 0xC4 is 196 unsigned and becomes -60 dBm.
        out->signal_dbm = static_cast<std::int8_t>(mnl_attr_get_u8(attr));
      }
      break;
    case NL80211_STA_INFO_RX_BITRATE:
      mnl_attr_parse_nested(attr, rate_attr, &out->rx_kbps);
      break;
    case NL80211_STA_INFO_TX_BITRATE:
      mnl_attr_parse_nested(attr, rate_attr, &out->tx_kbps);
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

// One station answer: its MAC, which station stores as the BSSID, and the parsed station info.
struct StationMessage {
  std::optional<Bssid> bssid;
  Station station;
};

int station_attr(const nlattr* attr, void* data) {
  auto* out = static_cast<StationMessage*>(data);
  if (mnl_attr_get_type(attr) == NL80211_ATTR_MAC) out->bssid = mac(attr);
  if (mnl_attr_get_type(attr) == NL80211_ATTR_STA_INFO) {
    mnl_attr_parse_nested(attr, station_info_attr, &out->station);
  }
  return MNL_CB_OK;
}

// The IE pointers point into the answer message and are valid only while its callback runs.
struct BssAttrs {
  std::optional<Bssid> bssid;
  std::uint32_t freq_mhz = 0;
  std::uint32_t freq_offset_khz = 0;
  const nlattr* ies = nullptr;
  const nlattr* beacon_ies = nullptr;
};

int bss_attr(const nlattr* attr, void* data) {
  auto* out = static_cast<BssAttrs*>(data);
  switch (mnl_attr_get_type(attr)) {
    case NL80211_BSS_BSSID:
      out->bssid = mac(attr);
      break;
    case NL80211_BSS_FREQUENCY:
      if (u32_attr(attr)) out->freq_mhz = mnl_attr_get_u32(attr);
      break;
    case NL80211_BSS_FREQUENCY_OFFSET:
      if (u32_attr(attr)) out->freq_offset_khz = mnl_attr_get_u32(attr);
      break;
    case NL80211_BSS_INFORMATION_ELEMENTS:
      out->ies = attr;
      break;
    case NL80211_BSS_BEACON_IES:
      out->beacon_ies = attr;
      break;
    default:
      break;
  }
  return MNL_CB_OK;
}

int scan_attr(const nlattr* attr, void* data) {
  // Only the nested BSS attribute holds the entry; every other top-level attribute is skipped.
  if (mnl_attr_get_type(attr) != NL80211_ATTR_BSS) return MNL_CB_OK;
  // libmnl stops at the first member whose length overruns the nest.
  mnl_attr_parse_nested(attr, bss_attr, data);
  return MNL_CB_OK;
}

int ps_attr(const nlattr* attr, void* data) {
  // True only for NL80211_PS_ENABLED; any other state reads as off.
  if (mnl_attr_get_type(attr) == NL80211_ATTR_PS_STATE && u32_attr(attr)) {
    *static_cast<std::optional<bool>*>(data) = mnl_attr_get_u32(attr) == NL80211_PS_ENABLED;
  }
  return MNL_CB_OK;
}

}  // namespace

std::optional<std::uint16_t> family() {
  return linux_nl::genl_family(NL80211_GENL_NAME);
}

std::vector<Interface> interfaces(std::uint16_t family) {
  std::vector<Interface> out;
  // Dump of all interfaces; answers of other types are skipped, and entries without an index are
  // dropped.
  GenlRequest request(family, NL80211_CMD_GET_INTERFACE, 0, NLM_F_DUMP);
  request.send([&](const nlmsghdr* h) {
    if (h->nlmsg_type != family) return;
    Interface i;
    mnl_attr_parse(h, genl_attr_offset(), interface_attr, &i);
    if (i.if_index != 0) out.push_back(std::move(i));
  });
  return out;
}

std::set<std::uint32_t> wireless_indexes() {
  std::set<std::uint32_t> out;
  auto id = family();
  if (!id) return out;
  for (const auto& i : interfaces(*id)) out.insert(i.if_index);
  return out;
}

std::optional<Station> station(std::uint16_t family, std::uint32_t if_index) {
  std::optional<Station> found;
  GenlRequest request(family, NL80211_CMD_GET_STATION, 0, NLM_F_DUMP);
  mnl_attr_put_u32(request.header(), NL80211_ATTR_IFINDEX, if_index);
  request.send([&](const nlmsghdr* h) {
    // Only the first answer that carries a MAC is kept; later answers are ignored.
    if (h->nlmsg_type != family || found) return;
    StationMessage m;
    mnl_attr_parse(h, genl_attr_offset(), station_attr, &m);
    if (!m.bssid) return;
    m.station.bssid = *m.bssid;
    found = m.station;
  });
  return found;
}

std::string ssid_element(const std::uint8_t* ies, std::size_t size) {
  std::size_t at = 0;
  // Walks id, length, payload elements, and at never passes size, so the subtraction cannot wrap.
  // Example: bytes 0, 3, 'a', 'b', 'c' give "abc", while a length past the end gives "".
  while (size - at >= 2) {
    const std::uint8_t id = ies[at];
    const std::size_t length = ies[at + 1];
    if (length > size - at - 2) return {};  // cut short
    if (id == kSsidElement) {
      return std::string(reinterpret_cast<const char*>(ies + at + 2), std::min(length, kMaxSsid));
    }
    at += 2 + length;
  }
  return {};
}

std::optional<WifiBss> read_scan_message(const nlmsghdr* message) {
  // A message too short to hold the generic netlink header is rejected before any attribute is
  // parsed.
  if (message->nlmsg_len < NLMSG_LENGTH(genl_attr_offset())) return std::nullopt;
  BssAttrs attrs;
  mnl_attr_parse(message, genl_attr_offset(), scan_attr, &attrs);
  if (!attrs.bssid) return std::nullopt;
  WifiBss bss;
  bss.bssid = *attrs.bssid;
  // Example: 2412 MHz with offset 0 gives 2,412,000 kHz.
  bss.center_khz = attrs.freq_mhz * 1000 + attrs.freq_offset_khz;
  // The information elements attribute is preferred; the beacon elements are used only when it is
  // absent.
  if (const nlattr* ies = attrs.ies ? attrs.ies : attrs.beacon_ies) {
    bss.ssid = ssid_element(static_cast<const std::uint8_t*>(mnl_attr_get_payload(ies)),
                            mnl_attr_get_payload_len(ies));
  }
  return bss;
}

std::optional<std::vector<WifiBss>> scan(std::uint16_t family, std::uint32_t if_index) {
  std::vector<WifiBss> out;
  GenlRequest request(family, NL80211_CMD_GET_SCAN, 0, NLM_F_DUMP);
  mnl_attr_put_u32(request.header(), NL80211_ATTR_IFINDEX, if_index);
  int rc = request.send([&](const nlmsghdr* h) {
    if (h->nlmsg_type != family) return;
    if (auto bss = read_scan_message(h)) out.push_back(std::move(*bss));
  });
  // Nothing on a failed dump, while an empty list means the dump found no entries.
  if (rc != 0) return std::nullopt;
  return out;
}

std::uint32_t signal_quality(int dbm) {
  // Linear from -100 dBm to -50 dBm: -100 gives 0, -75 gives 50, -60 gives 80, and -50 or above
  // gives 100.
  return static_cast<std::uint32_t>(std::clamp(2 * (dbm + 100), 0, 100));
}

std::optional<bool> power_save(std::uint16_t family, std::uint32_t if_index) {
  std::optional<bool> on;
  // A plain request, not a dump, since power save is one value per interface.
  GenlRequest request(family, NL80211_CMD_GET_POWER_SAVE, 0, 0);
  mnl_attr_put_u32(request.header(), NL80211_ATTR_IFINDEX, if_index);
  if (request.send([&](const nlmsghdr* h) {
        if (h->nlmsg_type == family) mnl_attr_parse(h, genl_attr_offset(), ps_attr, &on);
      }) != 0) {
    return std::nullopt;
  }
  return on;
}

int set_power_save(std::uint16_t family, std::uint32_t if_index, bool on) {
  // NLM_F_ACK makes the kernel answer the set, so a refused set comes back as an error answer.
  GenlRequest request(family, NL80211_CMD_SET_POWER_SAVE, 0, NLM_F_ACK);
  mnl_attr_put_u32(request.header(), NL80211_ATTR_IFINDEX, if_index);
  mnl_attr_put_u32(request.header(), NL80211_ATTR_PS_STATE,
                   on ? NL80211_PS_ENABLED : NL80211_PS_DISABLED);
  return request.send();
}

}  // namespace trelk::nl80211

namespace trelk {

std::optional<WifiReading> LinuxWifi::read() {
  auto id = nl80211::family();
  if (!id) return std::nullopt;
  for (const auto& i : nl80211::interfaces(*id)) {
    // Only client interfaces have an access point to read; all others are skipped.
    if (i.iftype != NL80211_IFTYPE_STATION && i.iftype != NL80211_IFTYPE_P2P_CLIENT) continue;
    auto sta = nl80211::station(*id, i.if_index);
    if (!sta) continue;  // not associated
    WifiReading r;
    r.bssid = sta->bssid;
    // 0 when the station info carried no signal.
    r.signal = sta->signal_dbm ? nl80211::signal_quality(*sta->signal_dbm) : 0;
    r.rx_rate_kbps = sta->rx_kbps;
    r.tx_rate_kbps = sta->tx_kbps;
    if (i.freq_khz) {
      // The channel is kept only when channel_of knows the frequency.
      if (auto c = channel_of(*i.freq_khz); c != 0) r.channel = c;
    }
    r.bss = nl80211::scan(*id, i.if_index);
    r.ssid = i.ssid;
    // The interface's own SSID wins; otherwise the scanned entry with the same BSSID and a
    // non-empty SSID supplies it.
    if (r.ssid.empty() && r.bss) {
      for (const auto& b : *r.bss) {
        if (b.bssid == r.bssid && !b.ssid.empty()) {
          r.ssid = b.ssid;
          break;
        }
      }
    }
    // The first associated client interface is returned, and the rest are not read.
    return r;
  }
  return std::nullopt;
}

}  // namespace trelk
