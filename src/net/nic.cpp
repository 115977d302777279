#include "net/nic.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace trelk {

namespace {

// Keywords whose saving is off at "0".
constexpr std::string_view kZeroOff[] = {
    "*eee",
    "ulpmode",
    "gigalite",
    "advancedeee",
    "powersavingmode",
    "*selectivesuspend",
    "*packetcoalescing",
    "enablegreenethernet",
    "eeelinkadvertisement",
};
constexpr std::string_view kMimo = "mimopowersavemode";

bool zero_off(std::string_view lower) {
  return std::find(std::begin(kZeroOff), std::end(kZeroOff), lower) != std::end(kZeroOff);
}

bool roaming(std::string_view lower) {
  return lower.find("roam") != std::string_view::npos &&
         lower.find("aggress") != std::string_view::npos;
}

// Decimal digits with an optional leading "+", within 32 bits.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> saving_target(const AdapterProperty& p) {
  const std::string k = ascii_lower(p.keyword);
  if (zero_off(k)) {
    // A free-form property (no list) takes "0"; a list without "0" has no off value.
    if (p.valid.empty() || std::find(p.valid.begin(), p.valid.end(), "0") != p.valid.end()) {
      return "0";
    }
    return std::nullopt;
  }
  if (k == kMimo) {
    // The display text names the mode; the registry value at the same position is
    // what to write, whatever its own text.
    for (std::size_t i = 0; i < p.valid_display.size(); ++i) {
      if (ascii_lower(p.valid_display[i]).find("no smps") == std::string::npos) continue;
      if (i < p.valid.size()) return p.valid[i];
      return std::nullopt;
    }
    return std::nullopt;
  }
  if (roaming(k)) {
    std::optional<std::uint32_t> lowest;
    for (const auto& v : p.valid) {
      auto n = read_u32(v);
      if (n && (!lowest || *n < *lowest)) lowest = n;
    }
    if (lowest) return std::to_string(*lowest);
  }
  return std::nullopt;
}

std::vector<NicOption> tunable_options(const AdapterReading& reading) {
  std::vector<NicOption> out;
  for (const auto& p : reading.props) {
    if (auto target = saving_target(p)) out.push_back({p.keyword, p.display, p.value, *target});
  }
  if (reading.allow) out.push_back({kAllowTurnOff, kAllowTurnOffName, *reading.allow, "Disabled"});
  return out;
}

bool restorable_keyword(std::string_view keyword) {
  if (keyword == kAllowTurnOff) return true;
  const std::string k = ascii_lower(keyword);
  return zero_off(k) || k == kMimo || roaming(k);
}

bool restorable_value(std::string_view value) {
  if (value == "Enabled" || value == "Disabled") return true;
  return value.size() <= 6 &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Json nic_state(const AdapterReading& reading) {
  Json options = Json::array();
  bool saving_any = false;
  for (const auto& o : tunable_options(reading)) {
    const bool saving = o.current != o.target;
    saving_any |= saving;
    options.push_back({{"keyword", o.keyword}, {"name", o.name}, {"saving", saving}});
  }
  const bool tuned = !options.empty() && !saving_any;
  return Json{{"adapter", reading.description},
              {"kind", reading.is_wifi ? "wifi" : "ethernet"},
              {"options", std::move(options)},
              {"tuned", tuned}};
}

Result<NicSnapshot> tune(NicPort& nic) {
  auto reading = nic.read_adapter();
  if (!reading) return Result<NicSnapshot>::failure(reading.error());

  NicSnapshot snapshot{reading.value().name, {}, std::nullopt};
  std::vector<NicValue> targets;
  for (const auto& o : tunable_options(reading.value())) {
    if (o.current == o.target) continue;
    // A value the restore would refuse could never be put back: leave that item
    // as it is rather than lose its setting.
    if (!restorable_value(o.current)) continue;
    snapshot.values.push_back({o.keyword, o.current});
    targets.push_back({o.keyword, o.target});
  }
  if (targets.empty()) return snapshot;

  // The record is taken before the first write. Without a rollback, a write that
  // fails part-way leaves earlier ones applied, and this record is the only note
  // of what they were: it goes back with the error instead of being dropped.
  if (auto failure = nic.apply(snapshot.adapter, targets)) {
    if (failure->untouched) return Result<NicSnapshot>::failure(failure->message);
    snapshot.error = failure->message;
  }
  return snapshot;
}

std::optional<std::string> restore(NicPort& nic, const NicSnapshot& snapshot) {
  auto reading = nic.read_adapter();
  if (!reading) return reading.error();
  if (reading.value().name != snapshot.adapter) return std::string(kNicChanged);
  if (snapshot.values.empty()) return std::nullopt;
  for (const auto& v : snapshot.values) {
    if (!restorable_keyword(v.keyword) || !restorable_value(v.value)) {
      return std::string(kNicBadRestore);
    }
  }
  if (auto failure = nic.apply(snapshot.adapter, snapshot.values)) return failure->message;
  return std::nullopt;
}

Json to_json(const NicSnapshot& snapshot) {
  Json values = Json::array();
  for (const auto& v : snapshot.values)
    values.push_back({{"keyword", v.keyword}, {"value", v.value}});
  Json out{{"adapter", snapshot.adapter}, {"values", std::move(values)}};
  if (snapshot.error) out["error"] = *snapshot.error;
  return out;
}

std::optional<NicSnapshot> read_nic_snapshot(const Json& json) {
  FieldReader r(json);
  NicSnapshot out;
  out.adapter = r.str("adapter");
  const Json& values = r.array("values");
  if (!r.ok()) return std::nullopt;
  for (const auto& item : values) {
    FieldReader v(item);
    NicValue value{v.str("keyword"), v.str("value")};
    if (!v.ok()) return std::nullopt;
    out.values.push_back(std::move(value));
  }
  return out;
}

}  // namespace trelk
