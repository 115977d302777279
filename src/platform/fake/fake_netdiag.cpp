/*
 * FakeWifi counts its reads and returns the scripted reading. FakeNic logs each read and apply
 * under one mutex and writes applied values into the held adapter, stopping at `fail_at`.
 */
#include "platform/fake/fake_netdiag.hpp"

namespace trelk {

std::optional<WifiReading> FakeWifi::read() {
  ++reads;
  return reading;
}

Result<AdapterReading> FakeNic::read_adapter() {
  std::lock_guard lock(mutex_);
  transcript_.push_back("read");
  return adapter;
}

std::optional<NicApplyFailure> FakeNic::apply(const std::string& name,
                                              const std::vector<NicValue>& values) {
  std::lock_guard lock(mutex_);
  std::string line = "apply " + name;
  for (const auto& v : values) line += " " + v.keyword + "=" + v.value;
  transcript_.push_back(line);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // With fail_at 1, value 0 is written and value 1 is not: the failure returns before any later
    // write, which leaves a partial apply in `adapter`.
    if (fail_at && *fail_at == i) return failure;
    if (!adapter) continue;
    auto& a = adapter.value();
    if (values[i].keyword == "@AllowTurnOff") {
      a.allow = values[i].value;
      continue;
    }
    for (auto& p : a.props) {
      if (p.keyword == values[i].keyword) p.value = values[i].value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> FakeNic::transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

}  // namespace trelk
