#pragma once
// Game mode: the measures that prepare the machine for playing, the record of what
// they changed (`Snapshot`) and its undoing; the update-service routines the
// privileged service runs; the memory purge.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"
#include "sys/paused.hpp"

namespace trelk {

inline constexpr const char* kGameModeFileName = "gamemode.json";
inline constexpr const char* kNeedAdmin = "Нужны права администратора";

inline constexpr const char* kUltimatePlan = "e9a42b02-d5df-448d-aa00-03f14749eb61";
inline constexpr const char* kHighPlan = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";

inline constexpr const char* kGameDvrKey = "Software\\Microsoft\\Windows\\CurrentVersion\\GameDVR";
inline constexpr const char* kAppCapture = "AppCaptureEnabled";
inline constexpr const char* kGameConfigKey = "System\\GameConfigStore";
inline constexpr const char* kGameDvrEnabled = "GameDVR_Enabled";

struct Snapshot {
  std::string power_plan;        // the plan before the switch; empty: not switched
  bool game_bar_capture = true;  // capture was on before (or its read failed)
  std::vector<std::uint32_t> paused_pids;
  std::vector<std::string> skipped;
  std::uint64_t at = 0;  // ms since 1970
  std::vector<Frozen> paused;
  std::vector<std::string> services;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> priorities;  // pid, old class
  std::optional<std::uint32_t> app_capture;
  std::optional<std::uint32_t> game_dvr;
  bool gamebar_touched = false;
  // The games Feral GameMode took from this run. A game already registered (by
  // `gamemoderun`, say) is refused by the daemon and stays out of this list, so
  // the restore never drops a registration it did not make.
  std::vector<Frozen> gamemode;
};

// Members in ascending order, like every record the program writes.
Json to_json(const Snapshot& snapshot);
// Lenient: any member may be missing or of the wrong type (it then takes its
// empty value); array elements of the wrong shape are skipped. Never fails: the
// page hands back what it stored, and a bad record must not be retried for ever.
Snapshot read_snapshot(const Json& json);

// Everything game mode touches besides the ports.
struct TuneContext {
  Platform& platform;
  ProcState& proc;
  std::function<std::optional<Json>(const Json& request)> service_call;
  std::function<std::uint64_t()> now_ms;
  // "gamemode.json" beside "suspended.json"; nothing is recorded when unset.
  std::optional<std::filesystem::path> record;
};

Snapshot sys_apply_game_mode(TuneContext& ctx, const std::vector<std::string>& items);
void sys_restore(TuneContext& ctx, const Snapshot& snapshot);

// Desktop start-up, after the paused programs were recovered: undoes what a run
// that died in the middle of game mode left recorded, then deletes the record. A
// record that is not a JSON object is deleted and nothing is undone.
void replay_game_mode_record(TuneContext& ctx);

struct UpdateStop {
  std::vector<std::string> stopped;
  bool denied = false;
};
UpdateStop stop_update_services(ServiceControlPort& services);
// Only names on the port's update list, compared exactly; the rest are ignored.
void start_update_services(ServiceControlPort& services, const std::vector<std::string>& names);

// MiB freed from the clean cache, or the user's text.
Result<std::uint64_t> purge_standby_list(MemoryPort& memory);
Result<std::uint64_t> sys_purge_memory(
    MemoryPort& memory, const std::function<std::optional<Json>(const Json&)>& service_call);

// The first white-space piece of powercfg's output that is 36 bytes long with four
// "-", lower-cased.
std::optional<std::string> parse_active_scheme(std::string_view powercfg_output);
// 8-4-4-4-12 hexadecimal digits.
bool is_guid(std::string_view text);

// The Windows priority classes a restore may set.
bool is_priority_class(std::uint32_t cls);

}  // namespace trelk
