/*
 * Builds one resource report per call: the machine's CPU share, memory and disk rate, plus
 * processes grouped by executable name. Rates are differences from the counters the previous call
 * stored in the ResourceSampler. The first call therefore reports no CPU or disk rates, and every
 * call replaces the stored sample. Groups carry category text and flags from known_exes, are kept
 * only above small thresholds or when paused, then are sorted by CPU and capped at
 * kMaxResourceRows.
 */
#include "sys/resources.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

#include "sys/known_exes.hpp"
#include "sys/paused.hpp"

namespace trelk {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kTicksPerSecond = 10'000'000.0;  // 100-ns units

// Pids 0 to 4, this program itself, and the three pseudo-process names are left out of both the
// report and the sampler.
bool never_listed(std::uint32_t pid, std::uint32_t self, std::string_view exe) {
  return pid <= 4 || pid == self || exe == "system idle process" || exe == "registry" ||
         exe == "memory compression";
}

// Example: "tool.exe" has no row, so its title is "tool — " followed by the Program description,
// its kind is "other", and both flags are false.
ProcEntry new_group(const std::string& exe) {
  ProcEntry g;
  g.key = exe;
  g.name = exe;
  ProcCategory category = category_of(exe);
  g.title = display_name(exe) + " — " + std::string(category_description(category));
  g.kind = std::string(category_label(category));
  g.system = category_system(category);
  g.locked = category_locked(category);
  return g;
}

}  // namespace

// Example: round_half_away(2.25, 1) scales to 22.5, rounds to 23 and returns 2.3.
double round_half_away(double x, int digits) {
  double scale = std::pow(10.0, digits);
  return std::round(x * scale) / scale;  // std::round takes halves away from zero
}

ResourceReport sys_resources(ProcessPort& port, PausedRegistry& paused, ResourceSampler& sampler) {
  const std::uint32_t self = port.current_pid();
  // Kept at one or more, so the per-process CPU division below never divides by zero.
  const unsigned cpus = std::max(1u, port.logical_processors());
  const auto now = port.now();

  std::uint64_t total = 0;
  std::uint64_t busy = 0;
  if (auto times = port.machine_times()) {
    total = times->kernel + times->user;
    // Busy time is kernel plus user minus idle, clamped at zero; when machine times are
    // unavailable, both totals stay zero.
    busy = total > times->idle ? total - times->idle : 0;
  }
  auto snapshot = port.snapshot();
  const auto paused_ids = paused.ids();

  ResourceReport report;
  std::vector<ProcEntry> groups;
  {
    std::lock_guard lock(sampler.mutex);
    const bool had_previous = sampler.taken.has_value();
    const double t =
        had_previous ? std::chrono::duration<double>(now - *sampler.taken).count() : 0.0;
    // Rates need a previous sample, a non-empty previous process map and a positive interval;
    // otherwise every process gets zero CPU and disk this time.
    const bool measure = had_previous && !sampler.processes.empty() && t > 0;

    std::unordered_map<std::uint32_t, ResourceSampler::Counters> next;
    std::map<std::string_view, std::size_t> group_of;
    if (snapshot) {
      next.reserve(snapshot->size());
      for (const auto& p : *snapshot) {
        if (never_listed(p.pid, self, p.exe)) continue;
        auto counters = port.counters(p.pid);
        // A process whose counters cannot be read is neither listed nor stored, so its next
        // readable sample has no previous one and shows zero.
        if (!counters) continue;
        ResourceSampler::Counters sample{counters->cpu_time.value_or(0),
                                         counters->io_bytes.value_or(0)};
        next[p.pid] = sample;

        double cpu = 0;
        double disk = 0;
        auto prev = sampler.processes.find(p.pid);
        if (measure && prev != sampler.processes.end()) {
          auto cpu_delta =
              sample.cpu_time > prev->second.cpu_time ? sample.cpu_time - prev->second.cpu_time : 0;
          auto io_delta =
              sample.io_bytes > prev->second.io_bytes ? sample.io_bytes - prev->second.io_bytes : 0;
          // Deltas clamp at zero if a counter went backwards. Example: 5,000,000 ticks over t = 1
          // s on 4 processors gives 0.5 s / 4 s = 12.5 %, and 1,048,576 bytes over 2 s gives 512
          // KiB/s.
          cpu = static_cast<double>(cpu_delta) / (kTicksPerSecond * t * cpus) * 100.0;
          disk = static_cast<double>(io_delta) / 1024.0 / t;
        }

        // group_of's keys view the snapshot's strings, which live until the function returns. The
        // reference g is taken after push_back because push_back may move the vector's elements.
        auto [at, created] = group_of.emplace(p.exe, groups.size());
        if (created) groups.push_back(new_group(p.exe));
        ProcEntry& g = groups[at->second];
        g.pids.push_back(p.pid);
        g.cpu += cpu;
        if (counters->working_set) g.mem_mb += static_cast<double>(*counters->working_set) / kMiB;
        g.disk_kbps += disk;
        // The flag ends true only when it started true and every pid of the group is paused.
        g.paused = g.paused && paused_ids.count(p.pid) > 0;
      }
    }

    if (had_previous) {
      std::uint64_t busy_delta = busy > sampler.busy ? busy - sampler.busy : 0;
      // A total that did not advance uses 1 as the divisor. Example: a busy delta of 30 over a
      // total delta of 120 gives 25.0, and the share is capped at 100.
      std::uint64_t total_delta = total > sampler.total ? total - sampler.total : 1;
      double share = static_cast<double>(busy_delta) / static_cast<double>(total_delta) * 100.0;
      report.cpu = round_half_away(std::min(100.0, share), 1);
      double disk = 0;
      // Summed over all groups before the filter below, so small hidden processes still count
      // toward the machine's disk rate.
      for (const auto& g : groups) disk += g.disk_kbps;
      report.disk_kbps = round_half_away(disk, 0);
    }
    // Stored on every call, the first included, so the next call always has a previous sample.
    sampler.busy = busy;
    sampler.total = total;
    sampler.processes = std::move(next);
    sampler.taken = now;
  }

  if (auto memory = port.memory()) {
    std::uint64_t used = memory->total > memory->available ? memory->total - memory->available : 0;
    // Shifting by 20 turns bytes into whole MiB and drops the fraction.
    report.mem_total_mb = static_cast<double>(memory->total >> 20);
    report.mem_used_mb = static_cast<double>(used >> 20);
  }

  for (auto& g : groups) {
    // A group is kept for 0.5 % CPU, 200 MiB of memory, 200 KiB/s of disk, or being paused. The
    // test uses unrounded values, and only kept groups are rounded.
    if (g.cpu >= 0.5 || g.mem_mb >= 200 || g.disk_kbps >= 200 || g.paused) {
      g.cpu = round_half_away(g.cpu, 1);
      g.mem_mb = round_half_away(g.mem_mb, 0);
      g.disk_kbps = round_half_away(g.disk_kbps, 0);
      report.procs.push_back(std::move(g));
    }
  }
  // The sort is stable, so groups with equal CPU keep the order in which their first process
  // appeared in the snapshot.
  std::stable_sort(report.procs.begin(), report.procs.end(),
                   [](const ProcEntry& a, const ProcEntry& b) { return a.cpu > b.cpu; });
  if (report.procs.size() > kMaxResourceRows) report.procs.resize(kMaxResourceRows);
  return report;
}

// The keys are camelCase, and pids carries every process id in the group.
Json to_json(const ProcEntry& e) {
  return Json{{"key", e.key},       {"name", e.name},          {"title", e.title},
              {"kind", e.kind},     {"pids", e.pids},          {"cpu", e.cpu},
              {"memMb", e.mem_mb},  {"diskKBps", e.disk_kbps}, {"paused", e.paused},
              {"system", e.system}, {"locked", e.locked}};
}

Json to_json(const ResourceReport& r) {
  Json procs = Json::array();
  for (const auto& e : r.procs) procs.push_back(to_json(e));
  return Json{{"procs", std::move(procs)},
              {"cpu", r.cpu},
              {"memUsedMb", r.mem_used_mb},
              {"memTotalMb", r.mem_total_mb},
              {"diskKBps", r.disk_kbps}};
}

}  // namespace trelk
