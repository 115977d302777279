#pragma once
// Per-game routing by process (Linux): the service's operations that put a game's
// processes in the games' cgroup, the policy routes that follow the tunnel, the
// desktop's commands that show and move routed games, and the `trelk run` wrapper.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace trelk {

struct App;

// "game_join", "game_move" and "game_list"; the tunnel's operations extended so
// that the games' routes come up with the tunnel and go with it; the release at
// the service's stop; the commands games_routed and game_move. After the tunnel's
// installer.
void install_pergame(App& app);

// At the service's start: what a killed service left (rules, table, empty cgroup).
// Says so on `err` when something was removed.
void remove_game_route_leftovers(Platform& platform, std::ostream& err);

// The command of "trelk run [--] COMMAND ARGS...": the words after "run" (and
// after one "--" right behind it); nothing when `args` is not a run.
std::optional<std::vector<std::string>> run_command(const std::vector<std::string>& args);

// `trelk run`: joins the games' cgroup through the service, drops back to the
// calling user where the run was raised, and becomes the command. Returns only
// when the command could not be started (or there is none): the exit code.
int run_game(Platform& platform, const std::vector<std::string>& command, std::ostream& err);

// The texts of `trelk run` on stderr.
inline constexpr const char* kRunUsage = "usage: trelk run [--] COMMAND [ARGS...]";
inline constexpr const char* kRunNoService =
    "trelk: служба trelk недоступна — игра запущена без маршрутизации через узел";
inline constexpr const char* kRunSlowService =
    "trelk: служба trelk не ответила вовремя — игра запущена без маршрутизации через узел";
inline constexpr const char* kRunNotHere = "trelk: команда run есть только в Linux";

}  // namespace trelk
