#pragma once
// The network adapter's power-saving settings: which of them save power, what
// turns each off, and the record that puts the old values back.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/nic_port.hpp"

namespace trelk {

inline constexpr const char* kNicChanged = "Сетевая карта сменилась — восстанавливать нечего";
inline constexpr const char* kNicBadRestore = "Неверные данные для восстановления";

inline constexpr const char* kAllowTurnOffName = "Allow the computer to turn off this device";

struct NicOption {
  std::string keyword;  // as the adapter reports it
  std::string name;     // display name
  std::string current;
  std::string target;  // the value that turns the saving off
};

struct NicSnapshot {
  std::string adapter;
  std::vector<NicValue> values;  // each with its value before tuning
  // Set when a write failed after the record was taken: some of `values` may
  // already have been changed, so the record is still needed to put them back.
  std::optional<std::string> error;
};

std::string ascii_lower(std::string_view text);

// The value that turns a property's power saving off, or nothing when it is not a
// power-saving item (or no valid value turns it off).
std::optional<std::string> saving_target(const AdapterProperty& property);

// The power-saving items of an adapter in the order of its properties, then the
// power management switch when the adapter has one.
std::vector<NicOption> tunable_options(const AdapterReading& reading);

// Restore accepts only keywords of the table and plain values: at most six ASCII
// digits, "Enabled" or "Disabled".
bool restorable_keyword(std::string_view keyword);
bool restorable_value(std::string_view value);

// The `sys_nic_state` object: adapter, kind, options, tuned.
Json nic_state(const AdapterReading& reading);

// Turns every power-saving item off; the record of what was there before.
Result<NicSnapshot> tune(NicPort& nic);
// Puts a record's values back on the adapter it was taken from. Nothing on success.
std::optional<std::string> restore(NicPort& nic, const NicSnapshot& snapshot);

Json to_json(const NicSnapshot& snapshot);
// Strict: `adapter` a string, `values` an array of {keyword, value} strings; any
// other shape (or a repeated member, refused by the parser) is unreadable.
std::optional<NicSnapshot> read_nic_snapshot(const Json& json);

}  // namespace trelk
