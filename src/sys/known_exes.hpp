#pragma once
// What the program knows about the executables it meets: nine categories and a
// fixed table of well-known programs (launchers, sync tools, games, parts of
// Windows), looked up by lower-case file name.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace trelk {

enum class ProcCategory {
  Torrent,
  Launcher,
  Stream,
  Update,
  Cloud,
  Browser,
  Game,
  SystemPart,
  Program,  // every executable that is not in KNOWN_EXES
};

// Shown after the display name in titles ("браузер").
std::string_view category_description(ProcCategory category);
// The JSON `kind` ("browser", "other", ...).
std::string_view category_label(ProcCategory category);
// Update and SystemPart: parts of Windows.
bool category_system(ProcCategory category);
// System or Game: the program never pauses or closes these on request.
bool category_locked(ProcCategory category);

struct KnownExe {
  std::string_view exe;  // lower-case file name, the lookup key
  std::string_view display_name;
  ProcCategory category;
  // A Launcher row: which launcher it is. A Game row: the launcher the game needs
  // while it runs. Empty when none.
  std::string_view launcher;
};

inline constexpr std::size_t kKnownExeCount = 70;
extern const std::array<KnownExe, kKnownExeCount> KNOWN_EXES;

// The row whose exe equals `exe` byte for byte (callers lower-case first).
std::optional<KnownExe> classify(std::string_view exe);

// The row's display name, or the name without a trailing ".exe".
std::string display_name(std::string_view exe);

// The category of an executable: its row's, or Program.
ProcCategory category_of(std::string_view exe);

}  // namespace trelk
