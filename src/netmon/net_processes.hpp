#pragma once
// `sys_net_processes`: the busiest programs on the network, as rates measured
// between two readings of the monitor's cumulative byte totals.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "netmon/monitor.hpp"
#include "platform/process_port.hpp"

namespace trelk {

inline constexpr const char* kServiceError = "Ошибка службы";
inline constexpr std::size_t kMaxNetRows = 14;
inline constexpr auto kActivityWindow = std::chrono::seconds(8);

struct NetRow {
  std::uint32_t pid = 0;
  std::string name;
  std::string title;
  std::string kind;
  std::uint32_t down_kbps = 0;
  std::uint32_t up_kbps = 0;
  bool paused = false;
  bool system = false;
  bool locked = false;
};
Json to_json(const NetRow& row);

// The previous reading and who was active lately. Process-wide, one lock, lives as
// long as the desktop application.
class NetRates {
 public:
  using Clock = std::chrono::steady_clock;
  // One sample: rates since the previous call (at least 0.2 s apart in the
  // arithmetic), the processes heard from in the last 8 seconds, paused ones too,
  // busiest first, at most 14.
  std::vector<NetRow> sample(const CounterMap& counters, const std::vector<ProcessEntry>& processes,
                             std::uint32_t self, const std::set<std::uint32_t>& paused,
                             Clock::time_point now);

 private:
  struct Activity {
    std::uint32_t down = 0;
    std::uint32_t up = 0;
    Clock::time_point last_traffic{};
  };
  std::mutex mutex_;
  CounterMap previous_;
  Clock::time_point previous_at_{};  // the clock's zero until the first sample
  std::map<std::uint32_t, Activity> activity_;
};

// The counters of a "counters" reply: its error text (or "Ошибка службы") unless
// "ok" is true; entries with a key that is not a decimal 32-bit number or a value
// that is not an array of at least two non-negative integers are skipped.
Result<CounterMap> counters_from_reply(const Json& reply);

// The "counters" reply members: {"counters": {"pid": [received, sent], ...}}.
Json counters_to_json(const CounterMap& counters);

struct NetProcessesDeps {
  std::function<std::optional<Json>(const Json& request)> service_call;
  std::function<bool()> elevated;
  // The in-process monitor's totals, used only when the service is unreachable and
  // this process is elevated.
  std::function<Result<CounterMap>()> local_counters;
  ProcessPort& processes;
  std::function<std::set<std::uint32_t>()> paused;
  NetRates& rates;
};

// The command: rows as JSON, or the error text.
Result<Json> sys_net_processes(const NetProcessesDeps& deps);

}  // namespace trelk
