/*
 * Runs the kernel network trace through NetTracePort and keeps per-process byte totals plus the
 * destinations that watched processes send to. NetMonitor guards its run state with run_mutex_.
 * ensure_running starts the session, enables the provider and spawns a consumer thread, whose
 * events reach MonitorTables::record_event through on_event. When the consumer returns, it sets
 * the state to Idle, or to Failed if it could not open, so the next ensure_running starts over. A
 * Failed state holds off new attempts for kRetryAfter. Both snapshots call ensure_running before
 * reading the tables.
 */
#include "netmon/monitor.hpp"

#include <system_error>

#include "sys/known_exes.hpp"

namespace trelk {

namespace {

// The payload is little-endian on every system ETW runs on; reading byte by byte
// keeps it alignment-safe.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// The address bytes are in network order: the first byte is the first octet.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
         std::uint32_t(p[3]);
}

std::string dotted(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xff) + "." +
         std::to_string(a >> 8 & 0xff) + "." + std::to_string(a & 0xff);
}

enum class Direction { None, Sent, Received };

// TCP/IPv4, TCP/IPv6, UDP/IPv4, UDP/IPv6: send ids, each receive id one above.
Direction direction_of(std::uint16_t id) {
  switch (id) {
    case 10:
    case 26:
    case 42:
    case 58:
      return Direction::Sent;
    case 11:
    case 27:
    case 43:
    case 59:
      return Direction::Received;
    default:
      return Direction::None;
  }
}

}  // namespace

std::string monitor_start_error(std::uint32_t code) {
  return "Не удалось запустить мониторинг сети (код " + std::to_string(code) + ")";
}

void MonitorTables::record_event(std::uint16_t id, const std::uint8_t* data, std::size_t size) {
  Direction direction = direction_of(id);
  // A usable payload holds at least the process id and the byte count, each 4 bytes little-endian.
  if (direction == Direction::None || data == nullptr || size < 8) return;
  std::uint32_t pid = le32(data);
  std::uint32_t bytes = le32(data + 4);
  {
    std::lock_guard lock(counters_mutex_);
    // operator[] creates a zeroed entry for a process seen for the first time.
    ByteTotals& totals = counters_[pid];
    (direction == Direction::Sent ? totals.sent : totals.received) += bytes;
  }
  // Only the IPv4 send ids carry a destination here, read as 4 more bytes at offset 8.
  if ((id != 10 && id != 42) || size < 12) return;
  std::lock_guard watched_lock(watched_mutex_);
  if (!watched_.contains(pid)) return;
  std::lock_guard learned_lock(learned_mutex_);
  // Once kLearnedLimit addresses are stored, new ones are dropped; a repeat of a stored one
  // changes nothing.
  if (learned_.size() < kLearnedLimit) learned_.insert(be32(data + 8));
}

CounterMap MonitorTables::counters() const {
  std::lock_guard lock(counters_mutex_);
  return counters_;
}

std::vector<std::uint32_t> MonitorTables::watched() const {
  std::lock_guard lock(watched_mutex_);
  return {watched_.begin(), watched_.end()};
}

void MonitorTables::watch(std::set<std::uint32_t> pids) {
  std::lock_guard watched_lock(watched_mutex_);
  // Clearing under both locks, watched first, keeps the same nesting order as record_event.
  if (pids.empty()) {
    std::lock_guard learned_lock(learned_mutex_);
    learned_.clear();
  }
  watched_ = std::move(pids);
}

std::vector<std::string> MonitorTables::learned() const {
  std::lock_guard lock(learned_mutex_);
  std::vector<std::string> out;
  out.reserve(learned_.size());
  for (auto a : learned_) out.push_back(dotted(a));
  return out;
}

NetMonitor::NetMonitor(NetTracePort& port, Clock now) : port_(port), now_(std::move(now)) {}

NetMonitor::~NetMonitor() {
  bool running;
  {
    std::lock_guard lock(run_mutex_);
    // The lock is released before the join: the consumer takes run_mutex_ as its last step, so
    // holding it through the join would deadlock.
    running = state_ == RunState::Running;
  }
  if (running) port_.stop_trace();
  if (consumer_.joinable()) consumer_.join();
}

std::optional<std::string> NetMonitor::ensure_running() {
  std::lock_guard lock(run_mutex_);
  if (state_ == RunState::Running) return std::nullopt;
  // Example: after a failure at t = 0, a call at 19 s returns the service text at once, and one at
  // 20 s tries again.
  if (state_ == RunState::Failed && now_() - failed_at_ < kRetryAfter) return kServiceNotRunning;
  TraceStatus status = start_locked();
  if (status.ok()) {
    state_ = RunState::Running;
    return std::nullopt;
  }
  state_ = RunState::Failed;
  failed_at_ = now_();
  // Only TraceFailure::Other gets the coded message; every other failure gives the service text.
  if (status.failure == TraceFailure::Other) return monitor_start_error(status.code);
  return kServiceNotRunning;
}

TraceStatus NetMonitor::start_locked() {
  // Runs with run_mutex_ held, since ensure_running is its only caller.
  TraceStatus status = port_.start_trace();
  if (status.failure == TraceFailure::AlreadyExists) {
    // A session of our name outlived a crashed run: take its place.
    port_.stop_trace();
    status = port_.start_trace();
  }
  if (!status.ok()) return status;
  status = port_.enable_provider();
  if (!status.ok()) {
    // Stopping the session here means a failed enable leaves no session behind.
    port_.stop_trace();
    return status;
  }
  // The previous consumer set the state before it ended; only its join is left.
  if (consumer_.joinable()) consumer_.join();
  try {
    consumer_ = std::thread([this] { consume(); });
  } catch (const std::system_error&) {
    port_.stop_trace();
    // If the thread can't be created, the session is torn down and the failure is Other with code
    // 0.
    return {TraceFailure::Other, 0};
  }
  return {};
}

void NetMonitor::consume() {
  TraceStatus opened = port_.open_consumer();
  if (opened.ok()) {
    // process blocks and calls on_event for each event until the session is stopped.
    port_.process(*this);
    port_.close_consumer();
  }
  std::lock_guard lock(run_mutex_);
  if (opened.ok()) {
    state_ = RunState::Idle;
  } else {
    state_ = RunState::Failed;
    failed_at_ = now_();
  }
}

Result<CounterMap> NetMonitor::counters_snapshot() {
  if (auto error = ensure_running()) return Result<CounterMap>::failure(*error);
  return tables_.counters();
}

Result<std::vector<std::string>> NetMonitor::learn_snapshot(ProcessPort& processes) {
  using Addresses = Result<std::vector<std::string>>;
  if (auto error = ensure_running()) return Addresses::failure(*error);
  std::set<std::uint32_t> games;
  // An unreadable process list counts as no games, which empties the watched set and so the
  // learned addresses.
  for (const auto& p : processes.snapshot().value_or(std::vector<ProcessEntry>{})) {
    if (category_of(p.exe) == ProcCategory::Game) games.insert(p.pid);
  }
  tables_.watch(std::move(games));
  return tables_.learned();
}

void NetMonitor::stop_trace() {
  port_.stop_trace();
}

RunState NetMonitor::state() const {
  std::lock_guard lock(run_mutex_);
  return state_;
}

void NetMonitor::on_event(std::uint16_t id, const std::uint8_t* data, std::size_t size) {
  tables_.record_event(id, data, size);
}

std::vector<std::uint32_t> NetMonitor::watched() {
  return tables_.watched();
}

}  // namespace trelk
