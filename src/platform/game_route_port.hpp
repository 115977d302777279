#pragma once
// Routing a game by process: the games' cgroup whose new sockets carry a mark, the
// policy rules that send marked traffic through the tunnel, and the wrapper side of
// `trelk run` (joining, then becoming the game). Linux only; other systems have no
// such port (the platform's member is null).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace trelk {

class GameRoutePort {
 public:
  virtual ~GameRoutePort() = default;

  // --- The service's side. Every method may be called from any thread. ---

  // Puts process `pid` into the games' cgroup, making the cgroup and attaching the
  // marking program first when needed. Sockets the process already holds keep no
  // mark; those it makes from now on, and its children's, are marked. Gives the
  // cgroup's path. Safe to repeat.
  virtual Result<std::string> join(std::uint32_t pid) = 0;
  // join for `pid` and every descendant it has now; gives the ids moved.
  virtual Result<std::vector<std::uint32_t>> move_tree(std::uint32_t pid) = 0;
  // The user id owning process `pid`, or nothing when there is no such process.
  virtual std::optional<std::uint32_t> owner_uid(std::uint32_t pid) = 0;
  // The processes in the games' cgroup(s) now.
  virtual std::vector<std::uint32_t> members() = 0;
  // Marked IPv4 through the interface `tunnel` (local and LAN routes still win),
  // marked IPv6 refused. Safe to repeat; replaces what an earlier call set.
  virtual Result<std::monostate> routes_on(const std::string& tunnel) = 0;
  // Marked traffic goes direct again. Never fails; nothing to do when off.
  virtual void routes_off() = 0;
  // At the service's start: the rules, table and empty cgroup a killed service left
  // (its program went with it: it is held by a link, never pinned). True when
  // something was removed.
  virtual bool remove_leftovers() = 0;
  // At the service's stop: rules off and the programs detached; processes stay
  // where they are (a running game is never killed or moved out).
  virtual void release() = 0;

  // --- The wrapper's side (`trelk run`), in the wrapper's own process. ---

  // When this process was raised (root through sudo or pkexec, or a set-user-id
  // start), back to the identity of the user who called it; otherwise nothing.
  virtual Result<std::monostate> drop_to_calling_user() = 0;
  // Replaces this process with `argv` (looked up in PATH), with the same
  // environment. Returns only on failure, with its errno.
  virtual int exec(const std::vector<std::string>& argv) = 0;
  // This process's id.
  virtual std::uint32_t self_pid() = 0;
};

}  // namespace trelk
