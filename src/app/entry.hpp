#pragma once
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace trelk {

enum class Role { Run, Service, ServiceDebug, TunnelTest, ServicePing, Invoke, Desktop };

// The role from whole arguments, compared byte for byte: "run" as the first
// argument (trelk run [--] COMMAND...), whatever follows it; otherwise in fixed
// precedence --service, --service-debug, --tunnel-test, --service-ping, then --invoke,
// otherwise the desktop application. Position does not matter.
Role choose_role(const std::vector<std::string>& args);

// Runs the process in its role and gives the exit code.
int run_entry(const std::vector<std::string>& args, Platform& platform, std::ostream& out,
              std::ostream& err);

}  // namespace trelk
