#include "sys/game_mode.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "core/paths.hpp"
#include "service/protocol.hpp"
#include "sys/known_exes.hpp"

namespace trelk {

namespace {

template <typename T>
std::optional<T> unsigned_of(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(n);
  }
  auto n = v.get<std::int64_t>();
  if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

const Json* member(const Json& json, const char* key) {
  if (!json.is_object()) return nullptr;
  auto it = json.find(key);
  return it == json.end() ? nullptr : &*it;
}

std::string string_member(const Json& json, const char* key) {
  auto* v = member(json, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool bool_member(const Json& json, const char* key) {
  auto* v = member(json, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::vector<std::string> strings_member(const Json& json, const char* key) {
  std::vector<std::string> out;
  auto* v = member(json, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

template <typename T>
std::vector<T> numbers_member(const Json& json, const char* key) {
  std::vector<T> out;
  auto* v = member(json, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (auto n = unsigned_of<T>(e)) out.push_back(*n);
  }
  return out;
}

std::optional<std::uint32_t> dword_member(const Json& json, const char* key) {
  auto* v = member(json, key);
  return v ? unsigned_of<std::uint32_t>(*v) : std::nullopt;
}

Json optional_number(const std::optional<std::uint32_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void write_record(TuneContext& ctx, const Snapshot& snapshot) {
  if (ctx.record) replace_file(*ctx.record, to_text(to_json(snapshot)));
}

void delete_record(TuneContext& ctx) {
  std::error_code ec;
  if (ctx.record) std::filesystem::remove(*ctx.record, ec);
}

// Each step answers whether it changed something worth recording for a crash.
bool apply_power(PowerPlanPort& power, Snapshot& s) {
  auto active = power.active();
  if (!active) {
    s.skipped.push_back("power");
    return false;
  }
  auto high = power.high_plans();
  if (contains(high, *active)) return false;
  for (const auto& plan : high) {
    if (power.set_active(plan)) {
      s.power_plan = *active;
      return true;
    }
  }
  s.skipped.push_back("power");
  return false;
}

bool apply_updates(TuneContext& ctx, Snapshot& s) {
  UpdateStop result;
  auto reply = ctx.service_call(Json{{"op", "stop_updates"}});
  if (reply && bool_member(*reply, "ok")) {
    result.stopped = strings_member(*reply, "stopped");
    result.denied = bool_member(*reply, "denied");
  } else {
    result = stop_update_services(*ctx.platform.services);
  }
  s.services = result.stopped;
  if (result.denied && result.stopped.empty()) s.skipped.push_back("updates");
  return !s.services.empty();
}

bool apply_launchers(TuneContext& ctx, const std::map<std::uint32_t, std::string>& list,
                     Snapshot& s) {
  auto needed = needed_launchers(list);
  auto already = ctx.proc.paused.ids();
  for (const auto& [pid, exe] : list) {
    auto row = classify(exe);
    if (!row || (row->category != ProcCategory::Launcher && row->category != ProcCategory::Cloud))
      continue;
    if (already.count(pid)) continue;
    if (row->category == ProcCategory::Launcher && needed.count(row->launcher)) continue;
    if (suspend_pid(*ctx.platform.process, pid)) continue;
    s.paused_pids.push_back(pid);
    s.paused.push_back({pid, exe});
    ctx.proc.paused.insert(pid, exe);
  }
  change_paused_record(*ctx.platform.process, ctx.proc, {}, s.paused);
  return !s.paused.empty();
}

bool apply_gamebar(RegistryPort& registry, Snapshot& s) {
  s.app_capture =
      registry.get_dword(RegRoot::CurrentUser, kGameDvrKey, kAppCapture, RegView::Default);
  s.game_dvr =
      registry.get_dword(RegRoot::CurrentUser, kGameConfigKey, kGameDvrEnabled, RegView::Default);
  s.game_bar_capture = !s.app_capture || *s.app_capture != 0;
  s.gamebar_touched = true;
  bool a = registry.set_dword(RegRoot::CurrentUser, kGameDvrKey, kAppCapture, 0);
  bool b = registry.set_dword(RegRoot::CurrentUser, kGameConfigKey, kGameDvrEnabled, 0);
  if (!a || !b) s.skipped.push_back("gamebar");
  return true;
}

void apply_memory(TuneContext& ctx, Snapshot& s) {
  auto reply = ctx.service_call(Json{{"op", "purge_standby"}});
  if (reply) {
    if (!read_reply(*reply)) s.skipped.push_back("memory");
    return;
  }
  if (!purge_standby_list(*ctx.platform.memory)) s.skipped.push_back("memory");
}

std::vector<std::uint32_t> running_games(const std::map<std::uint32_t, std::string>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& [pid, exe] : list) {
    if (category_of(exe) == ProcCategory::Game) out.push_back(pid);
  }
  return out;
}

bool apply_priority(TuneContext& ctx, const std::map<std::uint32_t, std::string>& list,
                    Snapshot& s) {
  constexpr std::uint32_t kHigh = 128;
  auto& process = *ctx.platform.process;
  for (auto pid : running_games(list)) {
    auto old = process.priority_class(pid);
    if (!old || *old == 0 || *old == kHigh) continue;
    if (process.set_priority_class(pid, kHigh)) s.priorities.emplace_back(pid, *old);
  }
  return !s.priorities.empty();
}

std::vector<Frozen> frozen_member(const Json& json, const char* name) {
  std::vector<Frozen> out;
  auto* list = member(json, name);
  if (!list || !list->is_array()) return out;
  for (const auto& e : *list) {
    auto pid =
        e.is_object() && e.contains("pid") ? unsigned_of<std::uint32_t>(e["pid"]) : std::nullopt;
    auto* exe = member(e, "exe");
    if (pid && exe && exe->is_string()) out.push_back({*pid, exe->get<std::string>()});
  }
  return out;
}

}  // namespace

Json to_json(const Snapshot& s) {
  auto frozen = [](const std::vector<Frozen>& list) {
    Json out = Json::array();
    for (const auto& f : list) out.push_back(Json{{"exe", f.exe}, {"pid", f.pid}});
    return out;
  };
  Json priorities = Json::array();
  for (const auto& [pid, cls] : s.priorities) priorities.push_back(Json::array({pid, cls}));
  return Json{{"appCapture", optional_number(s.app_capture)},
              {"at", s.at},
              {"gameBarCapture", s.game_bar_capture},
              {"gameDvr", optional_number(s.game_dvr)},
              {"gamebarTouched", s.gamebar_touched},
              {"gamemode", frozen(s.gamemode)},
              {"paused", frozen(s.paused)},
              {"pausedPids", s.paused_pids},
              {"powerPlan", s.power_plan},
              {"priorities", priorities},
              {"services", s.services},
              {"skipped", s.skipped}};
}

Snapshot read_snapshot(const Json& json) {
  Snapshot s;
  s.power_plan = string_member(json, "powerPlan");
  s.game_bar_capture = bool_member(json, "gameBarCapture");
  s.paused_pids = numbers_member<std::uint32_t>(json, "pausedPids");
  s.skipped = strings_member(json, "skipped");
  auto* at = member(json, "at");
  s.at = at ? unsigned_of<std::uint64_t>(*at).value_or(0) : 0;
  s.paused = frozen_member(json, "paused");
  s.gamemode = frozen_member(json, "gamemode");
  s.services = strings_member(json, "services");
  if (auto* pairs = member(json, "priorities"); pairs && pairs->is_array()) {
    for (const auto& e : *pairs) {
      if (!e.is_array() || e.size() != 2) continue;
      auto pid = unsigned_of<std::uint32_t>(e[0]);
      auto cls = unsigned_of<std::uint32_t>(e[1]);
      if (pid && cls) s.priorities.emplace_back(*pid, *cls);
    }
  }
  s.app_capture = dword_member(json, "appCapture");
  s.game_dvr = dword_member(json, "gameDvr");
  s.gamebar_touched = bool_member(json, "gamebarTouched");
  return s;
}

Snapshot sys_apply_game_mode(TuneContext& ctx, const std::vector<std::string>& items) {
  Snapshot s;
  s.at = ctx.now_ms();
  auto list = process_list(*ctx.platform.process);
  auto chosen = [&items](const char* item) { return contains(items, item); };
  // A crash between two steps must still find what the earlier ones changed.
  auto step = [&](bool changed) {
    if (changed) write_record(ctx, s);
  };
  if (chosen("power")) step(apply_power(*ctx.platform.power, s));
  if (chosen("updates")) step(apply_updates(ctx, s));
  if (chosen("launchers")) step(apply_launchers(ctx, list, s));
  if (chosen("gamebar")) step(apply_gamebar(*ctx.platform.registry, s));
  if (chosen("memory")) apply_memory(ctx, s);
  if (chosen("priority")) step(apply_priority(ctx, list, s));
  // Feral GameMode undoes its own changes when a game exits; what is recorded is
  // only whose registration is ours to take back.
  if (ctx.platform.gamemoded) {
    for (auto pid : running_games(list)) {
      if (ctx.platform.gamemoded->register_game(pid)) s.gamemode.push_back({pid, list.at(pid)});
    }
    step(!s.gamemode.empty());
  }
  return s;
}

void sys_restore(TuneContext& ctx, const Snapshot& s) {
  auto& p = ctx.platform;
  // The snapshot comes back from the page: only a plan of the system's own shape
  // may reach powercfg, never text that would read as further arguments.
  if (!s.power_plan.empty() && p.power->acceptable(s.power_plan)) p.power->set_active(s.power_plan);
  if (!s.services.empty()) {
    Json names = s.services;
    auto reply = ctx.service_call(Json{{"names", names}, {"op", "start_services"}});
    if (!reply || !read_reply(*reply)) start_update_services(*p.services, s.services);
  }
  auto list = process_list(*p.process);
  std::set<std::uint32_t> resumed;
  for (const auto& entry : s.paused) {
    auto it = list.find(entry.pid);
    if (it != list.end() && it->second == entry.exe) resume_pid(*p.process, entry.pid);
    ctx.proc.paused.erase(entry.pid);
    resumed.insert(entry.pid);
  }
  if (!resumed.empty()) change_paused_record(*p.process, ctx.proc, resumed, {});
  if (s.gamebar_touched) {
    auto put_back = [&p](const char* key, const char* name, std::optional<std::uint32_t> v) {
      if (v) {
        p.registry->set_dword(RegRoot::CurrentUser, key, name, *v);
      } else {
        p.registry->delete_value(RegRoot::CurrentUser, key, name);
      }
    };
    put_back(kGameDvrKey, kAppCapture, s.app_capture);
    put_back(kGameConfigKey, kGameDvrEnabled, s.game_dvr);
  }
  for (const auto& [pid, cls] : s.priorities) {
    // Pids are reused: only a game that runs now gets a class back.
    auto it = list.find(pid);
    if (!is_priority_class(cls) || it == list.end() ||
        category_of(it->second) != ProcCategory::Game)
      continue;
    p.process->set_priority_class(pid, cls);
  }
  if (p.gamemoded) {
    // Pids are reused: only the same game under the same pid is unregistered.
    for (const auto& entry : s.gamemode) {
      auto it = list.find(entry.pid);
      if (it != list.end() && it->second == entry.exe) p.gamemoded->unregister_game(entry.pid);
    }
  }
  delete_record(ctx);
}

void replay_game_mode_record(TuneContext& ctx) {
  if (!ctx.record) return;
  auto text = read_text_file(*ctx.record);
  if (!text) return;
  auto json = parse_json(*text);
  if (json && json->is_object()) {
    sys_restore(ctx, read_snapshot(*json));
  }
  delete_record(ctx);
}

UpdateStop stop_update_services(ServiceControlPort& services) {
  UpdateStop out;
  for (const auto& name : services.update_services()) {
    switch (services.stop_if_running(name)) {
      case ServiceStop::Stopped:
        out.stopped.push_back(name);
        break;
      case ServiceStop::Denied:
        out.denied = true;
        break;
      case ServiceStop::NotRunning:
        break;
    }
  }
  return out;
}

void start_update_services(ServiceControlPort& services, const std::vector<std::string>& names) {
  auto allowed = services.update_services();
  for (const auto& name : names) {
    if (contains(allowed, name)) services.start(name);
  }
}

Result<std::uint64_t> purge_standby_list(MemoryPort& memory) {
  auto before = memory.cache_bytes();
  switch (memory.purge()) {
    case PurgeStatus::NoPrivilege:
      return Result<std::uint64_t>::failure(kNeedAdmin);
    case PurgeStatus::Refused:
      return Result<std::uint64_t>::failure(kThisOs == OsFamily::Windows
                                                ? "Windows не дала очистить память"
                                                : "Система не дала очистить память");
    case PurgeStatus::Done:
      break;
  }
  auto after = memory.cache_bytes();
  // The cache shrinks by what was dropped; available memory would not show it,
  // since it already counts the standby list.
  if (!before || !after || *after >= *before) return std::uint64_t{0};
  return (*before - *after) >> 20;
}

Result<std::uint64_t> sys_purge_memory(
    MemoryPort& memory, const std::function<std::optional<Json>(const Json&)>& service_call) {
  auto reply = service_call(Json{{"op", "purge_standby"}});
  if (!reply) return purge_standby_list(memory);
  auto read = read_reply(*reply);
  if (!read) return Result<std::uint64_t>::failure(read.error());
  auto* freed = member(read.value(), "freedMb");
  auto n = freed ? unsigned_of<std::uint64_t>(*freed) : std::nullopt;
  if (!n) {
    return Result<std::uint64_t>::failure(
        "invalid reply `freedMb` for operation `purge_standby`: expected an unsigned integer, "
        "got " +
        std::string(freed ? json_type_name(*freed) : "nothing"));
  }
  return *n;
}

namespace {

// Length of the Unicode white-space character at `text[i]` (UTF-8), 0 when none.
std::size_t space_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
  };
  unsigned c = byte(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (c == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;
  if (c == 0xE2 && byte(1) == 0x80 &&
      (byte(2) <= 0x8A || byte(2) == 0xA8 || byte(2) == 0xA9 || byte(2) == 0xAF) && byte(2) >= 0x80)
    return 3;
  if (c == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;
  if (c == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;
  return 0;
}

}  // namespace

std::optional<std::string> parse_active_scheme(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space_at(text, i)) i += space_at(text, i);
    auto start = i;
    while (i < text.size() && !space_at(text, i)) ++i;
    auto piece = text.substr(start, i - start);
    if (piece.size() == 36 && std::count(piece.begin(), piece.end(), '-') == 4) {
      std::string out(piece);
      for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    }
  }
  return std::nullopt;
}

bool is_guid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool is_priority_class(std::uint32_t cls) {
  switch (cls) {
    case 64:
    case 16384:
    case 32:
    case 32768:
    case 128:
    case 256:
      return true;
    default:
      return false;
  }
}

}  // namespace trelk
