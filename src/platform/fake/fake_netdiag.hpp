#pragma once
// Scripted Wi-Fi and network adapter ports that record what they were asked.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/nic_port.hpp"
#include "platform/wifi_port.hpp"

namespace trelk {

class FakeWifi final : public WifiPort {
 public:
  std::optional<WifiReading> reading;
  std::optional<WifiReading> read() override;
  int reads = 0;
};

// An adapter held in memory: `apply` writes into `adapter` (props by keyword, the
// power switch into `allow`), so a tune followed by a restore can be checked on
// the values themselves. Transcript lines: "read", "apply NAME KEYWORD=VALUE ...".
class FakeNic final : public NicPort {
 public:
  Result<AdapterReading> adapter = AdapterReading{};
  // Fail the apply at this value's position (0 = before the first write).
  std::optional<std::size_t> fail_at;
  NicApplyFailure failure{kNicWriteFailed, false};

  Result<AdapterReading> read_adapter() override;
  std::optional<NicApplyFailure> apply(const std::string& name,
                                       const std::vector<NicValue>& values) override;
  std::vector<std::string> transcript() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> transcript_;
};

}  // namespace trelk
