#pragma once
// The active network adapter's power-saving settings, in the terms of Windows'
// advanced properties: registry keywords and values. The Linux adapter maps the few
// settings it has an equivalent for onto the same keywords, so one table decides
// what saves power on both.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace trelk {

// The adapters' own failure texts.
inline constexpr const char* kNicNotFound = "Сетевая карта не найдена";
inline constexpr const char* kNicUnreadable = "Не удалось прочитать настройки сетевой карты";
inline constexpr const char* kNicWriteFailed = "Не удалось изменить настройки сетевой карты";
inline constexpr const char* kNicNeedsAdmin = "Нужны права администратора";

// The power management switch, listed beside the advanced properties.
inline constexpr const char* kAllowTurnOff = "@AllowTurnOff";

struct AdapterProperty {
  std::string keyword;                     // RegistryKeyword, in the adapter's letter case
  std::string display;                     // DisplayName
  std::string value;                       // RegistryValue, its parts joined
  std::vector<std::string> valid;          // ValidRegistryValues
  std::vector<std::string> valid_display;  // ValidDisplayValues
};

struct AdapterReading {
  std::string name;         // the adapter's alias, used to address it
  std::string description;  // vendor and model text
  std::vector<AdapterProperty> props;
  // AllowComputerToTurnOffDevice: "Enabled" or "Disabled"; nothing when the
  // adapter has no such setting.
  std::optional<std::string> allow;
  bool is_wifi = false;
};

// One setting to write: a registry keyword (or "@AllowTurnOff" for the power
// management switch) and its value.
struct NicValue {
  std::string keyword;
  std::string value;
};

struct NicApplyFailure {
  std::string message;
  // True when nothing can have been written (the rights or the start were
  // refused, or a check before the first write failed).
  bool untouched = false;
};

class NicPort {
 public:
  virtual ~NicPort() = default;

  // The first physical adapter that is up, wired before all others, or the user's
  // text for why there is none. Any thread; blocks.
  virtual Result<AdapterReading> read_adapter() = 0;

  // Writes `values` in order to adapter `name`. Stops at the first failure and
  // does not undo earlier writes. Needs administrator rights. Any thread; blocks.
  // Windows restarts the adapter afterwards; Linux needs no restart.
  virtual std::optional<NicApplyFailure> apply(const std::string& name,
                                               const std::vector<NicValue>& values) = 0;
};

}  // namespace trelk
