#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net_trace_port.hpp"

namespace trelk {

// The mount point of the cgroup v2 hierarchy's root in /proc/self/mountinfo text
// (a hybrid layout has it at /sys/fs/cgroup/unified, a unified one at
// /sys/fs/cgroup); nothing when there is none.
std::optional<std::string> cgroup2_root(std::string_view mountinfo);

// The eBPF session: cgroup programs at the cgroup v2 root through BPF links, their
// maps drained by the consumer every `period`.
std::unique_ptr<NetTracePort> make_linux_net_trace();

}  // namespace trelk
