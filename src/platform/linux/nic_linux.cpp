/*
 * Reads and writes the power settings of one network link. EEE goes through ethtool's generic
 * netlink family, Wi-Fi power save through nl80211, and runtime power management through the
 * device's power/control file under a sysfs root given at construction. read_settings gathers only
 * what the link reports. apply relies on that: it checks every requested value against a fresh
 * read_settings before write_value touches anything. Kernel failures come back as errno values,
 * which apply sorts into permission failures and others.
 */
#include "platform/linux/nic_linux.hpp"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/ethtool_netlink.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "platform/linux/fd_linux.hpp"
#include "platform/linux/genl_linux.hpp"
#include "platform/linux/net_linux.hpp"
#include "platform/linux/nl80211_linux.hpp"

namespace trelk {

namespace {

namespace fs = std::filesystem;

constexpr const char* kEee = "*EEE";
constexpr const char* kPowerSaving = "PowerSavingMode";

// ASCII case-insensitive, and the lengths must match: "*eee" equals "*EEE", while "*EEEx" does
// not.
bool same_keyword(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A two-state item whose values "0" and "1" show as "Disabled" and "Enabled".
AdapterProperty switch_item(const char* keyword, const char* display, bool on) {
  return {keyword, display, on ? "1" : "0", {"0", "1"}, {"Disabled", "Enabled"}};
}

// ethtool's EEE request for one link; the header names it by index.
linux_nl::GenlRequest eee_request(std::uint16_t family, std::uint8_t command, std::uint16_t flags,
                                  std::uint32_t if_index) {
  linux_nl::GenlRequest request(family, command, ETHTOOL_GENL_VERSION, flags);
  // The device index goes inside a nested header attribute, which is closed before any other
  // attribute is added.
  nlattr* header = mnl_attr_nest_start(request.header(), ETHTOOL_A_EEE_HEADER);
  mnl_attr_put_u32(request.header(), ETHTOOL_A_HEADER_DEV_INDEX, if_index);
  mnl_attr_nest_end(request.header(), header);
  return request;
}

int eee_attr(const nlattr* attr, void* data) {
  // Only a well-formed one-byte ETHTOOL_A_EEE_ENABLED is taken; anything else leaves the result
  // untouched.
  if (mnl_attr_get_type(attr) == ETHTOOL_A_EEE_ENABLED &&
      mnl_attr_validate(attr, MNL_TYPE_U8) >= 0) {
    *static_cast<std::optional<bool>*>(data) = mnl_attr_get_u8(attr) != 0;
  }
  return MNL_CB_OK;
}

// Nothing when the link has no EEE (EOPNOTSUPP on veth and most virtual links).
std::optional<bool> eee_enabled(std::uint32_t if_index) {
  // Also nothing when the ethtool family is missing, or when the answer lacks the enabled
  // attribute.
  auto family = linux_nl::genl_family(ETHTOOL_GENL_NAME);
  if (!family) return std::nullopt;
  std::optional<bool> on;
  auto request = eee_request(*family, ETHTOOL_MSG_EEE_GET, 0, if_index);
  if (request.send([&](const nlmsghdr* h) {
        // Only messages of the ethtool family's type are parsed for EEE attributes.
        if (h->nlmsg_type == *family)
          mnl_attr_parse(h, linux_nl::genl_attr_offset(), eee_attr, &on);
      }) != 0) {
    return std::nullopt;
  }
  return on;
}

int set_eee(std::uint32_t if_index, bool on) {
  auto family = linux_nl::genl_family(ETHTOOL_GENL_NAME);
  if (!family) return EOPNOTSUPP;
  // NLM_F_ACK makes the kernel answer the set itself, so its outcome comes back in an answer.
  auto request = eee_request(*family, ETHTOOL_MSG_EEE_SET, NLM_F_ACK, if_index);
  mnl_attr_put_u8(request.header(), ETHTOOL_A_EEE_ENABLED, on ? 1 : 0);
  return request.send();
}

fs::path power_control(const fs::path& root, const std::string& link) {
  return root / "class" / "net" / link / "device" / "power" / "control";
}

std::optional<std::string> first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

int write_text(const fs::path& file, const std::string& text) {
  // Without O_CREAT a missing file fails here with its errno, so no new file is ever made under
  // sysfs.
  Fd fd(::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.valid()) return errno;
  // A short write counts as failure; EIO is used when errno was not set.
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return errno ? errno : EIO;
  }
  return 0;
}

struct LinkSettings {
  std::vector<AdapterProperty> props;
  // "Enabled" or "Disabled" for runtime power management; empty when the control file is missing
  // or holds another word.
  std::optional<std::string> allow;
};

LinkSettings read_settings(const fs::path& root, const InterfaceRow& link) {
  LinkSettings s;
  if (auto on = eee_enabled(link.if_index)) {
    s.props.push_back(switch_item(kEee, "Energy-Efficient Ethernet", *on));
  }
  // Power save is asked of nl80211 only for 802.11 links, and skipped when the family is absent.
  if (link.type == kIfTypeIeee80211) {
    if (auto family = nl80211::family()) {
      if (auto on = nl80211::power_save(*family, link.if_index)) {
        s.props.push_back(switch_item(kPowerSaving, "Power Saving Mode", *on));
      }
    }
  }
  // "auto": the kernel may suspend the device when idle; "on": always powered.
  auto control = first_line(power_control(root, link.name));
  if (control == "auto") s.allow = "Enabled";
  if (control == "on") s.allow = "Disabled";
  return s;
}

std::optional<LinuxLink> find_link(const std::string& name) {
  auto links = linux_links();
  if (!links) return std::nullopt;
  for (auto& l : *links) {
    if (l.row.name == name) return std::move(l);
  }
  return std::nullopt;
}

int write_value(const fs::path& root, const InterfaceRow& link, const NicValue& v) {
  // Dispatch by keyword: @AllowTurnOff matches exactly, *EEE in any case, and anything else goes
  // to Wi-Fi power save, so the keyword must be checked before this is called.
  if (v.keyword == kAllowTurnOff) {
    return write_text(power_control(root, link.name), v.value == "Enabled" ? "auto" : "on");
  }
  if (same_keyword(v.keyword, kEee)) return set_eee(link.if_index, v.value == "1");
  auto family = nl80211::family();
  if (!family) return EOPNOTSUPP;
  return nl80211::set_power_save(*family, link.if_index, v.value == "1");
}

bool value_fits(const NicValue& v) {
  // Example: "1" fits *EEE or PowerSavingMode, while "Enabled" fits only @AllowTurnOff.
  if (v.keyword == kAllowTurnOff) return v.value == "Enabled" || v.value == "Disabled";
  return v.value == "0" || v.value == "1";
}

}  // namespace

LinuxNic::LinuxNic(fs::path sysfs_root) : root_(std::move(sysfs_root)) {}

Result<AdapterReading> LinuxNic::read_adapter() {
  auto links = linux_links();
  if (!links) return Result<AdapterReading>::failure(kNicNotFound);
  const LinuxLink* chosen = nullptr;
  // The first up hardware Ethernet link wins, otherwise the first up hardware link of any type.
  // With wlan0 and then eth0 both up, eth0 is chosen.
  for (const auto& l : *links) {
    if (!l.row.hardware || !l.row.connected) continue;
    if (l.row.type == kIfTypeEthernet) {
      chosen = &l;
      break;
    }
    if (!chosen) chosen = &l;
  }
  if (!chosen) return Result<AdapterReading>::failure(kNicNotFound);

  AdapterReading r;
  r.name = chosen->row.name;
  std::error_code ec;
  // The driver symlink's last component is the driver's name; a link with no device behind it
  // falls back to its kind.
  auto driver = fs::read_symlink(root_ / "class" / "net" / r.name / "device" / "driver", ec);
  r.description = !ec ? driver.filename().string() : chosen->kind;
  r.is_wifi = chosen->row.type == kIfTypeIeee80211;
  auto settings = read_settings(root_, chosen->row);
  r.props = std::move(settings.props);
  r.allow = std::move(settings.allow);
  return r;
}

std::optional<NicApplyFailure> LinuxNic::apply(const std::string& name,
                                               const std::vector<NicValue>& values) {
  auto link = find_link(name);
  if (!link) return NicApplyFailure{kNicWriteFailed, true};
  // Everything is checked before the first write.
  auto settings = read_settings(root_, link->row);
  for (const auto& v : values) {
    const bool reported = v.keyword == kAllowTurnOff
                              ? settings.allow.has_value()
                              : std::any_of(settings.props.begin(), settings.props.end(),
                                            [&](const AdapterProperty& p) {
                                              return same_keyword(p.keyword, v.keyword);
                                            });
    // The flag is true here because nothing has been written yet.
    if (!reported || !value_fits(v)) return NicApplyFailure{kNicWriteFailed, true};
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (int rc = write_value(root_, link->row, values[i])) {
      const bool denied = rc == EPERM || rc == EACCES;
      // i == 0 means the failing write was the first, so no value changed; a later failure leaves
      // the earlier values applied. EPERM and EACCES ask for admin rights.
      return NicApplyFailure{denied ? kNicNeedsAdmin : kNicWriteFailed, i == 0};
    }
  }
  return std::nullopt;
}

}  // namespace trelk
