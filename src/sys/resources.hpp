#pragma once
// One sample of CPU, memory and disk use per executable, measured against the
// sample before it.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "platform/process_port.hpp"

namespace trelk {

class PausedRegistry;

// The previous sample. Process-wide, lives as long as the desktop application;
// every call measures against whatever call came before it.
struct ResourceSampler {
  struct Counters {
    std::uint64_t cpu_time = 0;  // 100-ns units
    std::uint64_t io_bytes = 0;
  };
  std::mutex mutex;
  std::uint64_t busy = 0;   // machine, 100-ns units
  std::uint64_t total = 0;  // machine, 100-ns units
  std::unordered_map<std::uint32_t, Counters> processes;
  std::optional<std::chrono::steady_clock::time_point> taken;
};

// The processes of one executable name taken together.
struct ProcEntry {
  std::string key;  // lower-case executable name
  std::string name;
  std::string title;  // display name, " — ", category description
  std::string kind;
  std::vector<std::uint32_t> pids;  // in the order met
  double cpu = 0;                   // percent of the whole machine
  double mem_mb = 0;
  double disk_kbps = 0;
  bool paused = true;  // every pid is in the PausedRegistry
  bool system = false;
  bool locked = false;
};

struct ResourceReport {
  std::vector<ProcEntry> procs;  // at most kMaxResourceRows, highest cpu first
  double cpu = 0;                // machine busy share, 0..100
  double mem_used_mb = 0;
  double mem_total_mb = 0;
  double disk_kbps = 0;
};

inline constexpr std::size_t kMaxResourceRows = 40;

// Never fails: what cannot be read counts as 0 or is left out.
ResourceReport sys_resources(ProcessPort& port, PausedRegistry& paused, ResourceSampler& sampler);

// Rounds x to `digits` decimals, halves away from zero.
double round_half_away(double x, int digits);

Json to_json(const ProcEntry& entry);
Json to_json(const ResourceReport& report);

}  // namespace trelk
