#pragma once
// Pause, resume and close on the user's request, and the record of what the
// program paused: kept in memory, mirrored to "suspended.json" so that a crash
// cannot leave a program frozen for good.
//
// Locks: the registry lock is held only for one map operation or a copy, never
// across a call on a process; the file-path lock only to read or replace the
// path. No lock is held while another is taken.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/process_port.hpp"
#include "sys/resources.hpp"

namespace trelk {

inline constexpr const char* kPausedFileName = "suspended.json";

// Texts of the refusals and failures, shown to the user unchanged.
inline constexpr const char* kUntouchable = "Эту программу нельзя трогать";
inline constexpr const char* kAlreadyClosed = "Программа уже закрыта";
inline constexpr const char* kNeededByGame = "Сейчас он нужен запущенной игре — пауза её заморозит";
inline constexpr const char* kUpdatePart =
    "Обновления Windows ставятся на паузу в «Игровом режиме»";
inline constexpr const char* kIsGame = "Это игра — её не останавливаем";
inline constexpr const char* kWindowsPart = "Это часть Windows — её не трогаем";
inline constexpr const char* kNoAccess =
    "Нет доступа к программе: она запущена от администратора или уже закрыта";
inline constexpr const char* kSuspendFailed = "Не удалось приостановить";
inline constexpr const char* kResumeFailed = "Не удалось продолжить";
inline constexpr const char* kCloseFailed = "Не удалось закрыть";

// One paused process as the file keeps it.
struct Frozen {
  std::uint32_t pid = 0;
  std::string exe;  // lower-case executable name when it was paused
};

// The processes this program paused and has not resumed, closed or released yet.
class PausedRegistry {
 public:
  void insert(std::uint32_t pid, std::string exe);  // replaces an entry for the pid
  bool erase(std::uint32_t pid);                    // true when there was one
  bool contains(std::uint32_t pid, const std::string& exe) const;
  std::set<std::uint32_t> ids() const;
  std::vector<Frozen> entries() const;
  std::vector<Frozen> take_all();  // leaves it empty

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::string> map_;
};

// The full path of "suspended.json", fixed at start-up; unset until then, and
// nothing is written while it is unset.
class PausedFile {
 public:
  std::optional<std::filesystem::path> get() const;
  void set(std::filesystem::path path);

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> path_;
};

// Everything about processes that one run of the program shares between commands.
struct ProcState {
  PausedRegistry paused;
  PausedFile file;
  ResourceSampler sampler;
  // Set by a one-shot run that took the record over: its exit leaves the paused
  // processes paused and the file in place for the next run.
  std::atomic<bool> keep_paused_on_exit{false};
};

// Nothing on success, otherwise the user's text.
using Outcome = std::optional<std::string>;

// Compact JSON array of {"pid","exe"} objects, in that member order.
std::string frozen_to_text(const std::vector<Frozen>& entries);
// Reads that array strictly: any element without an unsigned 32-bit "pid" or a
// string "exe" (or any other fault) makes the whole text unreadable.
std::optional<std::vector<Frozen>> parse_frozen(std::string_view text);

// pid -> lower-case executable name; empty when no snapshot could be taken.
std::map<std::uint32_t, std::string> process_list(ProcessPort& port);

// The launcher keys that running games need (a Game row's `launcher`).
std::set<std::string_view> needed_launchers(const std::map<std::uint32_t, std::string>& list);

// Writes `content` beside `path` and renames it over, so a crash leaves the old
// file or the new one. Errors are ignored.
void replace_file(const std::filesystem::path& path, const std::string& content);

// The executable name when the process may be paused or closed, else the refusal.
Result<std::string> check_touchable(ProcessPort& port, std::uint32_t pid);

Outcome suspend_pid(ProcessPort& port, std::uint32_t pid);
Outcome resume_pid(ProcessPort& port, std::uint32_t pid);

// Start-up of the desktop application: resumes what `file` lists (only pids that
// still run under the same name), deletes the file, and makes `file` the record's
// path. An unreadable or malformed file resumes nothing and is deleted too.
void recover_paused(ProcessPort& port, ProcState& state, const std::filesystem::path& file);

// Start-up of a one-shot run: takes the record over without resuming anything.
// Entries whose pid no longer runs under the same name are dropped; the file is
// rewritten (or deleted) to match, and the exit leaves it for the next run.
void adopt_paused(ProcessPort& port, ProcState& state, const std::filesystem::path& file);

// Every change to "suspended.json" is made under a lock ("suspended.json.lock"
// beside it) as read, change, write: the desktop application and one-shot runs
// keep each other's entries. The file is deleted when its last entry goes. File
// errors are ignored: the registry in memory still holds.

// Exit: resumes every registered process, empties the registry, and removes their
// entries from the file (what another run recorded stays).
void resume_all_paused(ProcessPort& port, ProcState& state);

// The command bodies.
Outcome sys_pause(ProcessPort& port, ProcState& state, std::uint32_t pid);
Outcome sys_resume(ProcessPort& port, ProcState& state, std::uint32_t pid);
Outcome sys_close(ProcessPort& port, ProcState& state, std::uint32_t pid);

}  // namespace trelk
