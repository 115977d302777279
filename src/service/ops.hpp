#pragma once
// The operations the privileged service carries out. Each returns the members of
// its reply beyond "ok" (an object) or its own error text. The same routines run in
// the desktop process when the service cannot be reached, so one table serves both.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace trelk {

using OpResult = Result<Json>;

struct ServiceOps {
  // "config": the request's member, already known to be an object; the routine
  // reads it as a tunnel configuration and answers "bad config" when it cannot.
  std::function<OpResult(const Json& config)> tunnel_up;
  std::function<OpResult(const std::vector<std::string>& ips)> tunnel_add;
  std::function<OpResult()> tunnel_down;
  std::function<OpResult()> tunnel_stats;
  // Dual path on or off under the running tunnel: the whole request, whose
  // "endpoint" (the relay), "paths" and "pathToken" the routine reads.
  std::function<OpResult(const Json& request)> tunnel_paths;
  std::function<OpResult()> learn;
  std::function<OpResult()> counters;
  std::function<OpResult()> nic_tune;
  // "snapshot": an object; the routine answers "bad snapshot" when it cannot read it.
  std::function<OpResult(const Json& snapshot)> nic_restore;
  std::function<OpResult()> purge_standby;
  std::function<OpResult()> stop_updates;
  std::function<OpResult(const std::vector<std::string>& names)> start_services;
  // Per-game routing (Linux): the whole request, whose "pid" the routine reads
  // (answering "bad pid" when it is not a process id), and the caller's user id
  // where the pipe tells it: a caller other than root moves only its own processes.
  std::function<OpResult(const Json& request, std::optional<std::uint32_t> caller_uid)> game_join;
  std::function<OpResult(const Json& request, std::optional<std::uint32_t> caller_uid)> game_move;
  std::function<OpResult()> game_list;
};

// "Операция службы «{op}» пока недоступна в этой сборке"
std::string op_not_built_error(const std::string& op);

// A table whose every operation answers op_not_built_error; areas replace the
// entries they build.
ServiceOps not_built_ops();

}  // namespace trelk
