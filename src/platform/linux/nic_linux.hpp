#pragma once
// The network adapter's power settings on Linux, under the Windows keywords so one
// table decides what saves power:
//   "*EEE"            energy-efficient Ethernet, through ethtool netlink;
//   "PowerSavingMode" Wi-Fi power save, through nl80211;
//   "@AllowTurnOff"   runtime power management, DEVICE/power/control in sysfs
//                     ("auto" lets the kernel suspend the device: "Enabled").
// A setting the link does not support is not listed. Nothing else has a like
// equivalent here, so nothing else is ever listed or written.
#include <filesystem>

#include "platform/nic_port.hpp"

namespace trelk {

class LinuxNic final : public NicPort {
 public:
  // `sysfs_root` stands for /sys, so tests can point it at a folder of their own.
  explicit LinuxNic(std::filesystem::path sysfs_root = "/sys");

  // The first hardware link that is up, wired first. Its description is its
  // driver's name, else the link kind ("veth").
  Result<AdapterReading> read_adapter() override;
  // Refuses, before writing anything, any keyword the link does not report or any
  // value outside the item's own. No restart is needed afterwards.
  std::optional<NicApplyFailure> apply(const std::string& name,
                                       const std::vector<NicValue>& values) override;

 private:
  std::filesystem::path root_;
};

}  // namespace trelk
