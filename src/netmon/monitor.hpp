#pragma once
// The per-process network monitor: byte totals per process and the IPv4
// addresses that watched processes (running games) send to, fed by the kernel's
// network events on one consumer thread.
//
// Locks, each guarding one table and held only briefly: run state; counters;
// watched set; learned set. The only nesting is watched, then learned (the
// event callback's learning step); nothing takes them the other way round.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/net_trace_port.hpp"
#include "platform/process_port.hpp"

namespace trelk {

inline constexpr const char* kTraceName = "trelk-net";
inline constexpr const char* kServiceNotRunning =
    "Служба trelk не запущена: переустановите приложение или перезапустите его от "
    "администратора";
// "Не удалось запустить мониторинг сети (код N)"
std::string monitor_start_error(std::uint32_t code);

inline constexpr std::size_t kLearnedLimit = 4096;
inline constexpr auto kRetryAfter = std::chrono::seconds(20);

// Received and sent bytes per process id since the monitor started.
struct ByteTotals {
  std::uint64_t received = 0;
  std::uint64_t sent = 0;
  bool operator==(const ByteTotals&) const = default;
};
using CounterMap = std::map<std::uint32_t, ByteTotals>;

// The three tables the event callback writes, each behind its own lock.
class MonitorTables {
 public:
  // The event callback: counts one send or receive and, for an IPv4 send of a
  // watched process, learns its destination. Foreign ids and payloads shorter
  // than 8 bytes are ignored.
  void record_event(std::uint16_t id, const std::uint8_t* data, std::size_t size);

  CounterMap counters() const;
  std::vector<std::uint32_t> watched() const;
  // Replaces the watched set; an empty one also forgets every learned address.
  void watch(std::set<std::uint32_t> pids);
  // Dotted IPv4 texts, in the set's order.
  std::vector<std::string> learned() const;

 private:
  mutable std::mutex counters_mutex_;
  CounterMap counters_;
  // Lock order: watched_mutex_, then learned_mutex_.
  mutable std::mutex watched_mutex_;
  std::set<std::uint32_t> watched_;
  mutable std::mutex learned_mutex_;
  std::set<std::uint32_t> learned_;  // address, first octet most significant
};

enum class RunState { Idle, Running, Failed };

class NetMonitor final : private NetTraceSink {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  NetMonitor(NetTracePort& port, Clock now);
  ~NetMonitor() override;
  NetMonitor(const NetMonitor&) = delete;
  NetMonitor& operator=(const NetMonitor&) = delete;

  // Starts the trace and its consumer unless it runs; after a failed start, new
  // attempts wait 20 seconds. The error is the user's text. Any thread.
  std::optional<std::string> ensure_running();
  Result<CounterMap> counters_snapshot();
  // Watches the running games (by executable name), then gives what they were seen
  // sending to. No game running: the learned set empties.
  Result<std::vector<std::string>> learn_snapshot(ProcessPort& processes);
  // Stops the trace (also one left behind by a crashed run); errors ignored.
  void stop_trace();

  RunState state() const;
  MonitorTables& tables() { return tables_; }

 private:
  void on_event(std::uint16_t id, const std::uint8_t* data, std::size_t size) override;
  std::vector<std::uint32_t> watched() override;
  TraceStatus start_locked();
  void consume();

  NetTracePort& port_;
  Clock now_;
  MonitorTables tables_;

  mutable std::mutex run_mutex_;
  RunState state_ = RunState::Idle;
  std::chrono::steady_clock::time_point failed_at_{};
  std::thread consumer_;
};

}  // namespace trelk
