/*
 * Implements the process port from /proc. It lists processes with their parent and a lower-cased
 * executable name, and reads per-process CPU, memory and I/O counters and machine-wide CPU times
 * and memory. It also sends signals, changes nice values and takes an exclusive flock. Every
 * reading goes through read_at into a fixed stack buffer, and parse_stat splits a stat line after
 * the name's last ')', so spaces or parentheses in a command name never shift the fields. Pids
 * below 5 or above INT_MAX are refused before any signal or priority call.
 */
#include "platform/linux/process_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <wctype.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/linux/fd_linux.hpp"
#include "platform/linux/tune_linux.hpp"
#include "sys/text.hpp"

namespace trelk {

namespace {

// Reads a whole small /proc file relative to `dir`. /proc files report size 0, so
// read until the end. Returns the byte count, or -1.
ssize_t read_at(int dir, const char* path, char* buffer, std::size_t capacity) {
  // openat ignores dir for an absolute path, so counters passes AT_FDCWD with "/proc/PID/stat"
  // while snapshot passes the /proc handle with "PID/stat".
  Fd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  std::size_t used = 0;
  // A file longer than capacity is cut there without error, so callers see at most capacity bytes.
  while (used < capacity) {
    ssize_t n = ::read(fd.get(), buffer + used, capacity - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(used);
}

std::uint64_t to_u64(std::string_view text) {
  std::uint64_t v = 0;
  // Stops at the first non-digit, so "123 kB" gives 123; an empty, non-numeric or overflowing
  // field leaves v at 0.
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Splits the text after the command name of /proc/PID/stat into fields; field 0
// is the state (the third field of the file).
struct StatLine {
  std::string_view comm;
  // fields[i] is field i + 3 of the file: fields[1] is the parent pid (4), fields[11] and
  // fields[12] utime and stime (14, 15), fields[21] rss (24).
  std::string_view fields[24];
  bool ok = false;
};

StatLine parse_stat(std::string_view text) {
  StatLine s;
  auto open = text.find('(');
  auto close = text.rfind(')');  // the name itself may contain ')'
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return s;
  s.comm = text.substr(open + 1, close - open - 1);
  std::string_view rest = text.substr(close + 1);
  std::size_t count = 0;
  while (count < 24) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    s.fields[count++] = rest.substr(0, end);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // 22 fields reach fields[21], the highest index any caller reads, so a line cut shorter than
  // that is rejected.
  s.ok = count >= 22;
  return s;
}

locale_t utf8_locale() {
  // Created once, thread-safely, and never freed; when C.UTF-8 cannot be loaded it is null and
  // both case functions return the character unchanged.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char32_t lower_one(char32_t c) {
  locale_t l = utf8_locale();
  return l ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l)) : c;
}

char32_t upper_one(char32_t c) {
  locale_t l = utf8_locale();
  return l ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l)) : c;
}

const CaseMap kCaseMap{lower_one, upper_one};

// windows_too also splits at backslashes, so the argv[0] "C:\games\run.exe" of a Wine program
// gives "run.exe".
std::string_view file_name(std::string_view path, bool windows_too) {
  auto at = path.find_last_of(windows_too ? "/\\" : "/");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

bool is_wine_loader(std::string_view name) {
  return name == "wine" || name == "wine64" || name == "wine-preloader" ||
         name == "wine64-preloader";
}

// Ids 0 to 4 keep the meaning they have on Windows, and anything above INT_MAX
// would turn into a negative pid_t, which kill() reads as a process group.
bool untouchable(std::uint32_t pid) {
  return pid < 5 || pid > static_cast<std::uint32_t>(INT_MAX);
}

// ESRCH (gone) and EPERM (not permitted) both map to CannotOpen, like an untouchable pid; any
// other kill error is Failed.
ProcessActionResult send(std::uint32_t pid, int signal) {
  if (untouchable(pid)) return ProcessActionResult::CannotOpen;
  if (::kill(static_cast<pid_t>(pid), signal) == 0) return ProcessActionResult::Done;
  return errno == EPERM || errno == ESRCH ? ProcessActionResult::CannotOpen
                                          : ProcessActionResult::Failed;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Example: link "/usr/bin/wine64-preloader (deleted)", argv0 "Z:\g\run.exe", comm "run.exe" gives
// "run.exe". Without Wine, argv[0] is used only when the link is empty and argv[0] starts with
// comm; otherwise comm is the answer.
std::string choose_exe_name(std::string_view exe_link, std::string_view argv0,
                            std::string_view comm) {
  constexpr std::string_view kDeleted = " (deleted)";
  // The size test keeps a link that is nothing but " (deleted)" as it is.
  if (exe_link.size() > kDeleted.size() && exe_link.ends_with(kDeleted)) {
    exe_link.remove_suffix(kDeleted.size());
  }
  auto linked = file_name(exe_link, false);
  bool wine = is_wine_loader(linked);
  if (!linked.empty() && !wine) return std::string(linked);
  auto named = file_name(argv0, true);
  if (!named.empty() && (wine || named.starts_with(comm))) return std::string(named);
  return std::string(comm);
}

std::optional<std::vector<ProcessEntry>> LinuxProcesses::snapshot() {
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return std::nullopt;
  int dir = ::dirfd(proc.get());
  std::vector<ProcessEntry> out;
  char buffer[4096];
  char path[64];
  while (dirent* entry = ::readdir(proc.get())) {
    const char* name = entry->d_name;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
    // Only all-digit names are processes; names such as "self" fail from_chars, and a name with a
    // non-digit tail fails the end check.
    if (ec != std::errc() || *end != '\0') continue;

    std::snprintf(path, sizeof path, "%u/stat", pid);
    ssize_t n = read_at(dir, path, buffer, sizeof buffer);
    if (n <= 0) continue;  // ended meanwhile
    auto stat = parse_stat(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!stat.ok) continue;
    std::string comm(stat.comm);
    auto parent = static_cast<std::uint32_t>(to_u64(stat.fields[1]));

    char link[PATH_MAX];
    std::snprintf(path, sizeof path, "%u/exe", pid);
    // readlinkat writes no NUL and returns -1 when the link cannot be read, which leaves exe_link
    // empty and sends the name to argv[0] or comm.
    ssize_t link_len = ::readlinkat(dir, path, link, sizeof link);
    std::string_view exe_link(link, link_len > 0 ? static_cast<std::size_t>(link_len) : 0);

    std::string_view argv0;
    if (exe_link.empty() || is_wine_loader(file_name(exe_link, false))) {
      std::snprintf(path, sizeof path, "%u/cmdline", pid);
      // Reuses buffer, which is safe only because comm was copied into a string and the parent
      // parsed above; capacity - 1 leaves room for the NUL written next.
      ssize_t c = read_at(dir, path, buffer, sizeof buffer - 1);
      if (c > 0) {
        buffer[c] = '\0';
        argv0 = std::string_view(buffer);  // up to the first NUL
      }
    }
    // Names are lower-cased through the C.UTF-8 case map, so comparisons with them are
    // case-insensitive.
    out.push_back({pid, parent, lower_full(choose_exe_name(exe_link, argv0, comm), kCaseMap)});
  }
  return out;
}

std::optional<ProcessCounters> LinuxProcesses::counters(std::uint32_t pid) {
  // Read once on the first call; a failed sysconf (-1) leaves cpu_time or working_set unset rather
  // than dividing by it.
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  static const long page = ::sysconf(_SC_PAGESIZE);
  char buffer[4096];
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  ssize_t n = read_at(AT_FDCWD, path, buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  auto stat = parse_stat(std::string_view(buffer, static_cast<std::size_t>(n)));
  if (!stat.ok) return std::nullopt;

  ProcessCounters out;
  // Fields 14 and 15 of the file (utime, stime) in clock ticks; field 24 (rss) in
  // pages, the same figure as VmRSS in /proc/PID/status.
  std::uint64_t cpu_ticks = to_u64(stat.fields[11]) + to_u64(stat.fields[12]);
  // Converts to 100 ns units: 250 ticks at 100 Hz give 250 × 10,000,000 / 100 = 25,000,000, that
  // is 2.5 s.
  if (ticks > 0) out.cpu_time = cpu_ticks * 10'000'000ull / static_cast<std::uint64_t>(ticks);
  // Pages times page size: 1,000 pages of 4,096 bytes give 4,096,000 bytes.
  if (page > 0) out.working_set = to_u64(stat.fields[21]) * static_cast<std::uint64_t>(page);

  std::snprintf(path, sizeof path, "/proc/%u/io", pid);
  n = read_at(AT_FDCWD, path, buffer, sizeof buffer);
  if (n > 0) {
    std::string_view io(buffer, static_cast<std::size_t>(n));
    std::uint64_t bytes = 0;
    int found = 0;
    // Each key starts with a newline so it matches only at a line start; a line such as
    // cancelled_write_bytes is never taken for write_bytes.
    for (std::string_view key : {"\nread_bytes: ", "\nwrite_bytes: "}) {
      auto at = io.find(key);
      if (at == std::string_view::npos) continue;
      auto value = io.substr(at + key.size());
      bytes += to_u64(value.substr(0, value.find('\n')));
      ++found;
    }
    // io_bytes is set only when both counters were found; with the file unreadable it stays unset
    // too.
    if (found == 2) out.io_bytes = bytes;
  }
  return out;
}

std::optional<MachineTimes> LinuxProcesses::machine_times() {
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  char buffer[1024];
  // Only the first line, the machine-wide "cpu " total, is needed, so 1 KiB is enough.
  ssize_t n = read_at(AT_FDCWD, "/proc/stat", buffer, sizeof buffer);
  if (n <= 0 || ticks <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  if (!text.starts_with("cpu ")) return std::nullopt;
  text = text.substr(4, text.find('\n') - 4);
  // user nice system idle iowait irq softirq steal ...; guest time is already in user.
  std::uint64_t v[8] = {};
  // Columns the line lacks stay 0.
  for (int i = 0; i < 8; ++i) {
    auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    auto end = text.find(' ');
    v[i] = to_u64(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end);
  }
  auto scale = [](std::uint64_t t) {
    return t * 10'000'000ull / static_cast<std::uint64_t>(ticks);
  };
  MachineTimes out;
  // Kernel time includes idle: system 10, irq 1, softirq 1, idle 100, iowait 5 ticks at 100 Hz
  // give idle 10,500,000 and kernel 1,200,000 + 10,500,000 = 11,700,000.
  out.idle = scale(v[3] + v[4]);
  out.kernel = scale(v[2] + v[5] + v[6]) + out.idle;
  out.user = scale(v[0] + v[1]);
  return out;
}

std::optional<MemoryStatus> LinuxProcesses::memory() {
  char buffer[8192];
  ssize_t n = read_at(AT_FDCWD, "/proc/meminfo", buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  // Takes the first match of key, skips the padding and turns kB into bytes: "MemTotal:   16384
  // kB" gives 16,777,216.
  auto kib = [&text](std::string_view key) -> std::optional<std::uint64_t> {
    auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    auto value = text.substr(at + key.size());
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    return to_u64(value.substr(0, value.find(' '))) * 1024;
  };
  auto total = kib("MemTotal:");
  auto available = kib("MemAvailable:");
  if (!total || !available) return std::nullopt;
  return MemoryStatus{*total, *available};
}

unsigned LinuxProcesses::logical_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // 0 when sysconf fails.
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

std::uint32_t LinuxProcesses::current_pid() {
  return static_cast<std::uint32_t>(::getpid());
}

std::chrono::steady_clock::time_point LinuxProcesses::now() {
  return std::chrono::steady_clock::now();
}

ProcessActionResult LinuxProcesses::suspend(std::uint32_t pid) {
  return send(pid, SIGSTOP);
}

ProcessActionResult LinuxProcesses::resume(std::uint32_t pid) {
  return send(pid, SIGCONT);
}

ProcessActionResult LinuxProcesses::terminate(std::uint32_t pid) {
  return send(pid, SIGKILL);
}

namespace {

// Holds the flock for the object's lifetime; destroying it closes the descriptor.
class LinuxFileLock final : public FileLock {
 public:
  explicit LinuxFileLock(Fd fd) : fd_(std::move(fd)) {}  // closing releases it

 private:
  Fd fd_;
};

}  // namespace

std::unique_ptr<FileLock> LinuxProcesses::lock_file(const std::filesystem::path& path) {
  // O_NOFOLLOW makes open fail on a symlink instead of locking its target; mode 0600 applies only
  // when the file is created.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return nullptr;
  // Blocks until every other holder has released the lock; only EINTR retries.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return nullptr;
  }
  return std::make_unique<LinuxFileLock>(std::move(fd));
}

std::optional<std::uint32_t> LinuxProcesses::priority_class(std::uint32_t pid) {
  if (untouchable(pid)) return std::nullopt;
  // -1 is a valid nice value, so only errno set by the call tells a failure apart.
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (nice == -1 && errno != 0) return std::nullopt;
  return class_for_nice(nice);
}

// Nice is per thread: every thread of the process gets the value. Without root a
// lower nice value is refused, as Windows refuses without rights.
bool LinuxProcesses::set_priority_class(std::uint32_t pid, std::uint32_t cls) {
  if (untouchable(pid)) return false;
  std::unique_ptr<DIR, DirCloser> dir(
      ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str()));
  if (!dir) return false;
  int nice = nice_for_class(cls);
  bool any = false;
  bool all = true;
  while (auto* e = ::readdir(dir.get())) {
    // Skips "." and "..".
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto tid = static_cast<id_t>(std::strtoul(e->d_name, nullptr, 10));
    // A thread that ended meanwhile is no failure.
    if (::setpriority(PRIO_PROCESS, tid, nice) == 0 || errno == ESRCH) {
      any = true;
    } else {
      all = false;
    }
  }
  // False when no thread changed or any one refused; threads changed before a refusal keep the new
  // nice value.
  return any && all;
}

}  // namespace trelk
