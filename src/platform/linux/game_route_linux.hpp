#pragma once
#include <memory>
#include <optional>
#include <string>

#include "platform/game_route_port.hpp"
#include "platform/linux/game_mark.h"

namespace trelk {

// Marked game traffic: the mark the cgroup's program sets, the routing table whose
// default route is the tunnel, and the priorities of the policy rules (ahead of
// the main table's 32766; the first lets local and LAN routes win).
inline constexpr std::uint32_t kGameMark = TK_GAME_MARK;
inline constexpr std::uint32_t kGameTable = TK_GAME_MARK;
inline constexpr std::uint32_t kGameRuleLocalFirst = 29800;
inline constexpr std::uint32_t kGameRuleTunnel = 29801;

// The cgroup of trelk's own at the cgroup v2 root, where systemd does not run:
// TRELK_GAME_CGROUP when set (a name, no slash), else "trelk-games".
inline constexpr const char* kGameCgroupEnv = "TRELK_GAME_CGROUP";
inline constexpr const char* kGameCgroupName = "trelk-games";

// Where systemd is the service manager (/run/systemd/system exists) each joining
// process gets a transient scope of its own, asked for over the system bus;
// otherwise the cgroup above. The program is attached through BPF links held by
// this object, so it ends with the service however the service ends.
std::unique_ptr<GameRoutePort> make_linux_game_route();

// The unit name of the scope for the game process `pid`.
std::string game_scope_name(std::uint32_t pid);

// The cgroup path (relative to the hierarchy's root, with a leading "/") in
// /proc/PID/cgroup text: the cgroup v2 line "0::PATH"; nothing without one.
std::optional<std::string> unified_cgroup_path(const std::string& proc_cgroup);

}  // namespace trelk
