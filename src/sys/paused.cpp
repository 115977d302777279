/*
 * Tracks the processes this run suspended, both in a mutex-guarded map and in a JSON record file,
 * and carries out pause, resume and close requests through a ProcessPort. A pause passes
 * check_touchable, suspends the process, registers it, then adds it to the file; resume and close
 * take it back out. Every file change goes through change_record, which rereads the file under a
 * sibling lock file and writes it back through replace_file, so other runs' entries survive. At
 * start-up the file is either resumed and deleted or taken over; at exit only this registry's pids
 * are resumed.
 */
#include "sys/paused.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>

#include "sys/known_exes.hpp"
#include "core/paths.hpp"

namespace trelk {

// Overwrites the name when the pid is already present, so one pid never has two entries.
void PausedRegistry::insert(std::uint32_t pid, std::string exe) {
  std::lock_guard lock(mutex_);
  map_[pid] = std::move(exe);
}

bool PausedRegistry::erase(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  return map_.erase(pid) > 0;
}

// Both pid and name must match, so a pid reused by a different program since the pause does not
// count as paused.
bool PausedRegistry::contains(std::uint32_t pid, const std::string& exe) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(pid);
  return it != map_.end() && it->second == exe;
}

std::set<std::uint32_t> PausedRegistry::ids() const {
  std::lock_guard lock(mutex_);
  std::set<std::uint32_t> out;
  for (const auto& [pid, exe] : map_) out.insert(pid);
  return out;
}

std::vector<Frozen> PausedRegistry::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<Frozen> out;
  for (const auto& [pid, exe] : map_) out.push_back({pid, exe});
  return out;
}

// The swap empties the registry in one locked step, and the vector is built after the lock is
// released; a pid inserted after the swap waits for the next call.
std::vector<Frozen> PausedRegistry::take_all() {
  std::map<std::uint32_t, std::string> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(map_);
  }
  std::vector<Frozen> out;
  for (auto& [pid, exe] : taken) out.push_back({pid, std::move(exe)});
  return out;
}

std::optional<std::filesystem::path> PausedFile::get() const {
  std::lock_guard lock(mutex_);
  return path_;
}

void PausedFile::set(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

std::string frozen_to_text(const std::vector<Frozen>& entries) {
  // Written by hand: the record keeps "pid" before "exe", which a sorted JSON
  // object would not.
  std::string out = "[";
  // Example: {12, "a.exe"} gives [{"pid":12,"exe":"a.exe"}], and an empty vector gives "[]". The
  // exe goes through Json and to_text rather than being pasted in, so it comes out as a JSON
  // string.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += "{\"pid\":" + std::to_string(entries[i].pid) +
           ",\"exe\":" + to_text(Json(entries[i].exe)) + "}";
  }
  return out + "]";
}

// An empty array parses to an empty vector, not nullopt; one bad element discards the whole list,
// and callers then treat the file as holding no entries.
std::optional<std::vector<Frozen>> parse_frozen(std::string_view text) {
  auto json = parse_json(text);
  if (!json || !json->is_array()) return std::nullopt;
  std::vector<Frozen> out;
  for (const auto& item : *json) {
    if (!item.is_object()) return std::nullopt;
    FieldReader r(item);
    // Both fields are read first, and the reader's ok() then decides for the element as a whole.
    Frozen f{r.u32("pid"), r.str("exe")};
    if (!r.ok()) return std::nullopt;
    out.push_back(std::move(f));
  }
  return out;
}

// A failed snapshot gives an empty map: check_touchable then reports the process as already
// closed, and read_record finds no entry alive. If a pid occurs twice, emplace keeps the first.
std::map<std::uint32_t, std::string> process_list(ProcessPort& port) {
  std::map<std::uint32_t, std::string> out;
  if (auto snapshot = port.snapshot()) {
    for (auto& p : *snapshot) out.emplace(p.pid, std::move(p.exe));
  }
  return out;
}

// The returned views point into KNOWN_EXES, not into `list`, so they outlive the map. Game rows
// with an empty launcher add nothing, so a Launcher row with an empty key is never refused as
// needed.
std::set<std::string_view> needed_launchers(const std::map<std::uint32_t, std::string>& list) {
  std::set<std::string_view> needed;
  for (const auto& [other, name] : list) {
    auto row = classify(name);
    if (row && row->category == ProcCategory::Game && !row->launcher.empty()) {
      needed.insert(row->launcher);
    }
  }
  return needed;
}

Result<std::string> check_touchable(ProcessPort& port, std::uint32_t pid) {
  // Pids 0 to 4 and this program's own pid are refused before any snapshot is taken.
  if (pid < 5 || pid == port.current_pid()) return Result<std::string>::failure(kUntouchable);
  auto list = process_list(port);
  auto it = list.find(pid);
  if (it == list.end()) return Result<std::string>::failure(kAlreadyClosed);
  const std::string exe = it->second;

  auto needed = needed_launchers(list);
  auto row = classify(exe);
  // Checked before the category switch. Example: a running Game row with launcher "riot" blocks
  // the Launcher row keyed "riot", while a Launcher whose key no running game names falls to
  // default and may be paused.
  if (row && row->category == ProcCategory::Launcher && needed.count(row->launcher)) {
    return Result<std::string>::failure(kNeededByGame);
  }
  // Torrent, Launcher, Stream, Cloud, Browser and Program all reach default and return the name.
  switch (row ? row->category : ProcCategory::Program) {
    case ProcCategory::Update:
      return Result<std::string>::failure(kUpdatePart);
    case ProcCategory::Game:
      return Result<std::string>::failure(kIsGame);
    case ProcCategory::SystemPart:
      return Result<std::string>::failure(kWindowsPart);
    default:
      return exe;
  }
}

namespace {

// Done becomes no outcome and CannotOpen the shared no-access text; Failed, or any value not named
// here, becomes the caller's own failure text.
Outcome action_outcome(ProcessActionResult result, const char* failed) {
  switch (result) {
    case ProcessActionResult::Done:
      return std::nullopt;
    case ProcessActionResult::CannotOpen:
      return kNoAccess;
    case ProcessActionResult::Failed:
      break;
  }
  return failed;
}

// The entries of `file` that still run under the recorded name, and whether the
// file could be read at all.
struct Recorded {
  // True once the text was read, even if it then fails to parse; callers use it to decide whether
  // to delete or rewrite the file.
  bool readable = false;
  std::vector<Frozen> alive;
};

// A malformed file leaves `alive` empty but `readable` true, so recover_paused deletes it and
// adopt_paused rewrites it as empty, which also deletes it.
Recorded read_record(ProcessPort& port, const std::filesystem::path& file) {
  Recorded out;
  auto text = read_text_file(file);
  if (!text) return out;
  out.readable = true;
  auto entries = parse_frozen(*text);
  if (!entries) return out;
  auto list = process_list(port);
  for (auto& entry : *entries) {
    auto it = list.find(entry.pid);
    // Keeps only entries whose pid still runs under the recorded name, so a pid reused by another
    // program is never resumed or adopted.
    if (it != list.end() && it->second == entry.exe) out.alive.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// Written beside the target and renamed over it, so that a crash in the middle
// leaves either the old record or the new one, never half of one. Overlapping
// saves use different temporary names.
void replace_file(const std::filesystem::path& path, const std::string& content) {
  // Counts across every call in this process, which gives each save its own suffix such as ".tmp0"
  // or ".tmp1".
  static std::atomic<unsigned> serial{0};
  std::error_code ec;
  // Directory errors are ignored here; a missing directory then shows up as a failed write below.
  std::filesystem::create_directories(path.parent_path(), ec);
  auto temp = path;
  temp += ".tmp" + std::to_string(serial.fetch_add(1));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // A failed write removes the temporary file and returns, leaving the old record untouched.
    if (!out) {
      std::filesystem::remove(temp, ec);
      return;
    }
  }
  std::filesystem::rename(temp, path, ec);
  // If the rename fails, the temporary file is removed and the old record stays.
  if (ec) std::filesystem::remove(temp, ec);
}

Outcome suspend_pid(ProcessPort& port, std::uint32_t pid) {
  return action_outcome(port.suspend(pid), kSuspendFailed);
}

Outcome resume_pid(ProcessPort& port, std::uint32_t pid) {
  return action_outcome(port.resume(pid), kResumeFailed);
}

namespace {

// Every writer (the desktop application, one-shot runs) changes the file under
// this lock, reading what is there first: none overwrites the others' entries.
std::unique_ptr<FileLock> lock_record(ProcessPort& port, const std::filesystem::path& file) {
  // The directory is created first because the lock file lives beside the record and may be the
  // first thing written there.
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  auto lock_path = file;
  lock_path += ".lock";
  return port.lock_file(lock_path);
}

void write_record(const std::filesystem::path& file, const std::vector<Frozen>& entries) {
  std::error_code ec;
  // No entries means deleting the file rather than writing "[]", so the file exists only while
  // something is recorded.
  if (entries.empty()) {
    std::filesystem::remove(file, ec);
    return;
  }
  replace_file(file, frozen_to_text(entries));
}

// The file's entries without those of `removed` and `added`'s pids, then `added`.
void change_record(ProcessPort& port, ProcState& state, const std::set<std::uint32_t>& removed,
                   const std::vector<Frozen>& added) {
  auto path = state.file.get();
  // With no path set yet, nothing is locked, read or written; only the registry has changed.
  if (!path) return;
  auto lock = lock_record(port, *path);
  std::vector<Frozen> entries;
  // A missing or malformed file counts as empty, so the write below replaces a malformed file with
  // just `added`.
  if (auto text = read_text_file(*path)) {
    if (auto listed = parse_frozen(*text)) entries = std::move(*listed);
  }
  // Example: with a file of [{1,a},{2,b}], removed {1} and added [{2,c}], replaced is {1,2} and
  // the file becomes [{2,c}]; re-adding a pid replaces its old entry rather than duplicating it.
  std::set<std::uint32_t> replaced = removed;
  for (const auto& entry : added) replaced.insert(entry.pid);
  std::erase_if(entries, [&](const Frozen& entry) { return replaced.count(entry.pid) > 0; });
  entries.insert(entries.end(), added.begin(), added.end());
  write_record(*path, entries);
}

}  // namespace

// The locked block ends before the path is set, so the file lock is not held while the path mutex
// is taken. Resumed pids are not registered, resume failures are ignored, and entries that no
// longer run are dropped along with the file.
void recover_paused(ProcessPort& port, ProcState& state, const std::filesystem::path& file) {
  {
    auto lock = lock_record(port, file);
    auto record = read_record(port, file);
    for (const auto& entry : record.alive) resume_pid(port, entry.pid);
    if (record.readable) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    }
  }
  state.file.set(file);
}

void adopt_paused(ProcessPort& port, ProcState& state, const std::filesystem::path& file) {
  auto lock = lock_record(port, file);
  auto record = read_record(port, file);
  // Living entries are registered without any suspend call, and keep_paused_on_exit below makes
  // the exit step leave them paused.
  for (const auto& entry : record.alive) state.paused.insert(entry.pid, entry.exe);
  state.file.set(file);
  state.keep_paused_on_exit = true;
  // An unreadable file is left as it is; a readable one is rewritten with only the living entries,
  // or deleted when none are alive.
  if (record.readable) write_record(file, record.alive);
}

void resume_all_paused(ProcessPort& port, ProcState& state) {
  std::set<std::uint32_t> resumed;
  // take_all empties the registry before any resume, so a pid registered by a concurrent sys_pause
  // during this loop stays registered. Resume failures are ignored.
  for (const auto& entry : state.paused.take_all()) {
    resume_pid(port, entry.pid);
    resumed.insert(entry.pid);
  }
  // Only these pids leave the file; entries another run recorded remain.
  change_record(port, state, resumed, {});
}

Outcome sys_pause(ProcessPort& port, ProcState& state, std::uint32_t pid) {
  auto exe = check_touchable(port, pid);
  if (!exe) return exe.error();
  // Windows counts suspensions: a second suspend would need two resumes, and the
  // registry (a map) would remember only one, leaving the program frozen.
  if (state.paused.contains(pid, exe.value())) return std::nullopt;
  // A failed suspend returns before the registry or file changes, so no record ever names a pid
  // that was not suspended.
  if (auto failed = suspend_pid(port, pid)) return failed;
  state.paused.insert(pid, exe.value());
  change_record(port, state, {}, {Frozen{pid, std::move(exe).value()}});
  return std::nullopt;
}

Outcome sys_resume(ProcessPort& port, ProcState& state, std::uint32_t pid) {
  // There is no check_touchable here, so any pid is resumed. The registry and file entries are
  // removed even when the resume fails, so the exit step does not try that pid again.
  auto result = resume_pid(port, pid);
  state.paused.erase(pid);
  change_record(port, state, {pid}, {});
  return result;
}

Outcome sys_close(ProcessPort& port, ProcState& state, std::uint32_t pid) {
  auto exe = check_touchable(port, pid);
  if (!exe) return exe.error();
  // The entry is dropped before terminating, and the file changes only when this run had
  // registered the pid.
  if (state.paused.erase(pid)) change_record(port, state, {pid}, {});
  return action_outcome(port.terminate(pid), kCloseFailed);
}

}  // namespace trelk
