/*
 * Builds the sys_net_processes rows. Cumulative byte totals per process come from the service's
 * counters reply or, when this process is elevated, from the local monitor. NetRates turns two
 * successive readings into kbps, keeping the previous reading and a recent-activity map under one
 * mutex, so sample is the only stateful step. counters_to_json and counters_from_reply are the two
 * ends of the counters wire format. Rows are labelled through the known-executable categories,
 * paused processes are included even when silent, and the busiest come first.
 */
#include "netmon/net_processes.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "sys/known_exes.hpp"

namespace trelk {

namespace {

std::uint32_t kbps(std::uint64_t bytes, double seconds) {
  // Example: 250000 bytes over 2 s gives 250000 × 8 / 1000 / 2 = 1000 kbps.
  double rate = static_cast<double>(bytes) * 8 / 1000 / seconds;
  // Clamping first keeps the cast defined for rates beyond 32 bits.
  return static_cast<std::uint32_t>(std::clamp(rate, 0.0, 4294967295.0));
}

std::uint64_t delta(std::uint64_t now, const ByteTotals* before, std::uint64_t ByteTotals::*field) {
  // A process missing from the previous reading has all its bytes counted as new traffic.
  if (before == nullptr) return now;
  std::uint64_t then = before->*field;
  return now >= then ? now - then : 0;  // a reused process id starts lower
}

NetRow make_row(std::uint32_t pid, const std::string& exe, std::uint32_t down, std::uint32_t up,
                bool paused) {
  ProcCategory category = category_of(exe);
  return NetRow{.pid = pid,
                .name = exe,
                .title = display_name(exe) + " — " + std::string(category_description(category)),
                .kind = std::string(category_label(category)),
                .down_kbps = down,
                .up_kbps = up,
                .paused = paused,
                .system = category_system(category),
                .locked = category_locked(category)};
}

std::optional<std::uint32_t> decimal_pid(const std::string& key) {
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), pid);
  // Rejects trailing characters such as "12a", signs, and values beyond 32 bits.
  if (key.empty() || ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return pid;
}

std::optional<std::uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A signed JSON integer passes only when it is not negative; floats, strings and null fail.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

Json to_json(const NetRow& r) {
  return Json{{"pid", r.pid},       {"name", r.name},          {"title", r.title},
              {"kind", r.kind},     {"downKbps", r.down_kbps}, {"upKbps", r.up_kbps},
              {"paused", r.paused}, {"system", r.system},      {"locked", r.locked}};
}

std::vector<NetRow> NetRates::sample(const CounterMap& counters,
                                     const std::vector<ProcessEntry>& processes, std::uint32_t self,
                                     const std::set<std::uint32_t>& paused, Clock::time_point now) {
  std::map<std::uint32_t, const ProcessEntry*> running;
  for (const auto& p : processes) running.emplace(p.pid, &p);

  std::lock_guard lock(mutex_);
  // At least 0.2 s is assumed, so calls close together can't divide by a tiny interval; the first
  // call measures from the clock's zero, which makes its rates small.
  double seconds = std::max(0.2, std::chrono::duration<double>(now - previous_at_).count());
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> rates;  // down, up
  for (const auto& [pid, totals] : counters) {
    auto before = previous_.find(pid);
    const ByteTotals* prior = before == previous_.end() ? nullptr : &before->second;
    rates[pid] = {kbps(delta(totals.received, prior, &ByteTotals::received), seconds),
                  kbps(delta(totals.sent, prior, &ByteTotals::sent), seconds)};
  }
  // The whole reading replaces the baseline, so a process missing now also loses its previous
  // totals.
  previous_ = counters;
  previous_at_ = now;

  for (const auto& [pid, rate] : rates) {
    // Only traffic in this sample refreshes a process's last_traffic time.
    if (std::uint64_t(rate.first) + rate.second > 0)
      activity_[pid] = {rate.first, rate.second, now};
  }
  // An entry goes once its process is gone or silent for kActivityWindow; traffic last seen at 10
  // s is dropped by a sample at 18 s.
  std::erase_if(activity_, [&](const auto& entry) {
    return !running.contains(entry.first) || now - entry.second.last_traffic >= kActivityWindow;
  });
  for (auto& [pid, a] : activity_) {
    auto rate = rates.find(pid);
    // Entries kept while silent show zero, not their last rates.
    a.down = rate == rates.end() ? 0 : rate->second.first;
    a.up = rate == rates.end() ? 0 : rate->second.second;
  }

  std::vector<NetRow> rows;
  std::set<std::uint32_t> listed;
  for (const auto& [pid, a] : activity_) {
    auto p = running.find(pid);
    // Process ids 4 and below, the app itself, and processes no longer running are never listed.
    if (pid <= 4 || pid == self || p == running.end()) continue;
    rows.push_back(make_row(pid, p->second->exe, a.down, a.up, paused.contains(pid)));
    listed.insert(pid);
  }
  // Paused processes that still run appear even without traffic, at zero rates.
  for (auto pid : paused) {
    auto p = running.find(pid);
    if (listed.contains(pid) || p == running.end()) continue;
    rows.push_back(make_row(pid, p->second->exe, 0, 0, true));
  }
  // stable_sort keeps ties in build order: active rows by pid, then paused-only rows by pid.
  std::stable_sort(rows.begin(), rows.end(), [](const NetRow& a, const NetRow& b) {
    return std::uint64_t(a.down_kbps) + a.up_kbps > std::uint64_t(b.down_kbps) + b.up_kbps;
  });
  // Cutting after the sort keeps the busiest 14.
  if (rows.size() > kMaxNetRows) rows.resize(kMaxNetRows);
  return rows;
}

Result<CounterMap> counters_from_reply(const Json& reply) {
  auto ok = reply.find("ok");
  if (!reply.is_object() || ok == reply.end() || *ok != Json(true)) {
    auto error = reply.is_object() ? reply.find("error") : reply.end();
    return Result<CounterMap>::failure(
        error != reply.end() && error->is_string() ? error->get<std::string>() : kServiceError);
  }
  FieldReader reader(reply);
  const Json& members = reader.object("counters");
  if (!reader.ok()) return Result<CounterMap>::failure(reader.error());
  CounterMap counters;
  for (const auto& [key, value] : members.items()) {
    auto pid = decimal_pid(key);
    // Malformed entries are skipped one by one; they don't fail the whole reply.
    if (!pid || !value.is_array() || value.size() < 2) continue;
    auto received = non_negative(value[0]);
    auto sent = non_negative(value[1]);
    if (received && sent) counters[*pid] = {*received, *sent};
  }
  return counters;
}

Json counters_to_json(const CounterMap& counters) {
  Json members = Json::object();
  for (const auto& [pid, totals] : counters) {
    // Keys are decimal text, the form decimal_pid reads back.
    members[std::to_string(pid)] = Json::array({totals.received, totals.sent});
  }
  return Json{{"counters", std::move(members)}};
}

Result<Json> sys_net_processes(const NetProcessesDeps& deps) {
  auto reply = deps.service_call(Json{{"op", "counters"}});
  // An empty optional from service_call stands for an unreachable service; only then is the local
  // monitor tried, and only when elevated.
  Result<CounterMap> counters = reply             ? counters_from_reply(*reply)
                                : deps.elevated() ? deps.local_counters()
                                                  : Result<CounterMap>::failure(kServiceNotRunning);
  if (!counters) return Result<Json>::failure(counters.error());
  // An unreadable process list matches no pid, so the result is an empty array.
  auto processes = deps.processes.snapshot().value_or(std::vector<ProcessEntry>{});
  auto rows = deps.rates.sample(counters.value(), processes, deps.processes.current_pid(),
                                deps.paused(), deps.processes.now());
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(to_json(row));
  return out;
}

}  // namespace trelk
