#pragma once
#include <memory>

#include "platform/net_trace_port.hpp"

namespace trelk {

// The ETW real-time session "trelk-net" of the kernel network provider. Every
// advapi32 entry point is looked up at run time, so a system without one (Wine
// lacks ETW consumption) gets a start failure, not a missing-import crash.
std::unique_ptr<NetTracePort> make_win32_net_trace();

}  // namespace trelk
