// Start-up time and idle memory of the desktop application, next to a bare
// WebKitGTK window loading a static page (bench/reference/bare_webview.cpp),
// measured in the same run on a private Xvfb display and a private session bus.
//
//   bench_desktop [RUNS]      RUNS of each program, alternating (default 5)
//
// Start-up: from just before the program is started to the moment its page's first
// message reaches the native side, which both programs note in the file named by
// TRELK_FIRST_INVOKE_FILE. Memory: resident set (and proportional set) summed over
// the program and every process below it (the WebKit web and network processes),
// after the page has been idle for two seconds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

constexpr auto kIdle = std::chrono::seconds(2);
constexpr auto kStartDeadline = std::chrono::seconds(60);

// The process groups running now, so that an interrupted benchmark (Ctrl-C) takes
// them along: each lives in a group of its own, out of the terminal's reach.
std::atomic<pid_t> g_groups[4];

void remember(pid_t pid) {
  for (auto& slot : g_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

void forget(pid_t pid) {
  for (auto& slot : g_groups) {
    pid_t mine = pid;
    slot.compare_exchange_strong(mine, 0);
  }
}

void on_interrupt(int sig) {
  for (auto& slot : g_groups) {
    if (const pid_t pid = slot.load(); pid > 0) kill(-pid, SIGKILL);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const auto candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

Env current_env() {
  Env env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  return env;
}

// Starts `args` in a process group of its own (so stopping it reaches its helpers
// too), stdout and stderr to `log`. Descriptors without FD_CLOEXEC are inherited.
pid_t spawn(const std::vector<std::string>& args, const Env& env, const fs::path& log) {
  std::vector<std::string> args_copy = args;
  std::vector<char*> argv;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  remember(pid);
  return pid;
}

// Stops the process group `pid` leads: SIGTERM, then SIGKILL for what is left.
void stop_group(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  forget(pid);
  bool reaped = false;
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end) {
    if (!reaped && waitpid(pid, nullptr, WNOHANG) == pid) reaped = true;
    if (reaped && kill(-pid, 0) != 0) return;  // the whole group is gone
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);
  if (!reaped) waitpid(pid, nullptr, 0);
}

// One line a child writes to `fd` (Xvfb's display number, the bus address).
std::optional<std::string> read_line(int fd, std::chrono::seconds deadline) {
  std::string line;
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// A helper (Xvfb, dbus-daemon) that reports readiness with one line on a descriptor,
// whose number replaces "@fd" in its arguments.
struct Helper {
  pid_t pid = -1;
  std::string line;
};

std::optional<Helper> start_helper(std::vector<std::string> args, const Env& env,
                                   const fs::path& log) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  for (auto& a : args) {
    if (auto at = a.find("@fd"); at != std::string::npos) a.replace(at, 3, std::to_string(fds[1]));
  }
  Helper helper;
  helper.pid = spawn(args, env, log);
  close(fds[1]);
  auto line = helper.pid > 0 ? read_line(fds[0], std::chrono::seconds(20)) : std::nullopt;
  close(fds[0]);
  if (!line) {
    stop_group(helper.pid);
    return std::nullopt;
  }
  helper.line = *line;
  return helper;
}

struct Memory {
  double rss_mb = 0;
  double pss_mb = 0;
  int processes = 0;
};

std::optional<long> field_kb(const fs::path& file, const std::string& name) {
  std::ifstream in(file);
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key) {
    if (key == name) {
      in >> value;
      return value;
    }
    std::getline(in, unit);
  }
  return std::nullopt;
}

// `root` and every process whose parent chain leads to it.
Memory tree_memory(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(static_cast<pid_t>(std::stol(name)));
  }
  Memory total;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    const fs::path dir = "/proc/" + std::to_string(pid);
    if (auto rss = field_kb(dir / "status", "VmRSS:")) {
      total.rss_mb += static_cast<double>(*rss) / 1024.0;
      total.pss_mb +=
          static_cast<double>(field_kb(dir / "smaps_rollup", "Pss:").value_or(0)) / 1024.0;
      ++total.processes;
    }
    for (pid_t child : children[pid]) todo.push_back(child);
  }
  return total;
}

struct Sample {
  double start_ms = 0;
  Memory memory;
};

std::optional<long long> read_marker(const fs::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!std::getline(in, text) || text.empty()) return std::nullopt;
  try {
    return std::stoll(text);
  } catch (...) {
    return std::nullopt;
  }
}

// One start of `args`, in a fresh home, settings and runtime folder of its own.
std::optional<Sample> run_once(const std::vector<std::string>& args, const Env& base,
                               const fs::path& dir, std::string& error) {
  fs::create_directories(dir);
  for (const char* sub : {"config", "data", "cache", "appdata"}) fs::create_directory(dir / sub);
  fs::create_directory(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  Env env = base;
  env["HOME"] = dir.string();
  env["XDG_RUNTIME_DIR"] = (dir / "run").string();
  env["XDG_CONFIG_HOME"] = (dir / "config").string();
  env["XDG_DATA_HOME"] = (dir / "data").string();
  env["XDG_CACHE_HOME"] = (dir / "cache").string();
  env["APPDATA"] = (dir / "appdata").string();
  env["TRELK_SVC_SOCKET"] = (dir / "run" / "no-service.sock").string();
  const fs::path marker = dir / "first-invoke";
  env["TRELK_FIRST_INVOKE_FILE"] = marker.string();

  const auto started = Clock::now();
  const pid_t pid = spawn(args, env, dir / "log");
  if (pid <= 0) {
    error = "cannot start " + args[0];
    return std::nullopt;
  }
  std::optional<long long> first;
  while (!(first = read_marker(marker))) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      error = args[0] + " ended before its first invoke (status " + std::to_string(status) + ")";
      kill(-pid, SIGKILL);
      forget(pid);
      return std::nullopt;
    }
    if (Clock::now() - started > kStartDeadline) {
      error = args[0] + " sent no invoke within 60 s";
      stop_group(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  Sample sample;
  const auto t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch());
  sample.start_ms = static_cast<double>(*first - t0.count()) / 1e6;
  std::this_thread::sleep_for(kIdle);
  sample.memory = tree_memory(pid);
  stop_group(pid);
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void row(const char* what, const std::vector<double>& ours, const std::vector<double>& bare,
         const char* format) {
  const double a = median(ours);
  const double b = median(bare);
  char left[64];
  char right[64];
  std::snprintf(left, sizeof left, format, a);
  std::snprintf(right, sizeof right, format, b);
  std::printf("%-28s %12s %16s %8.2f\n", what, left, right, b > 0 ? a / b : 0.0);
}

constexpr const char* kBarePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body style=\"background:#0a0a0a;color:#eee\"><p>bare</p>"
    "<script>window.webkit.messageHandlers.tk.postMessage({cmd: 'ready', args: {}});</script>"
    "</body></html>\n";

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const auto xvfb = find_program("Xvfb");
  if (!xvfb) {
    std::printf("bench_desktop: skipped: Xvfb is not installed (package xvfb)\n");
    return 0;
  }
  const auto dbus = find_program("dbus-daemon");
  if (!dbus) {
    std::printf("bench_desktop: skipped: dbus-daemon is not installed (package dbus)\n");
    return 0;
  }

  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, on_interrupt);
  char dir_template[] = "/tmp/trelk-bench-desktop.XXXXXX";
  if (!mkdtemp(dir_template)) {
    std::perror("bench_desktop: mkdtemp");
    return 1;
  }
  const fs::path work = dir_template;
  Env env = current_env();
  for (const char* name : {"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY",
                           "TRELK_FIRST_INVOKE_FILE", "TRELK_NODES", "TRELK_CA_FILE"}) {
    env.erase(name);
  }

  // A bus of our own with no service activation, so nothing else gets started.
  std::ofstream(work / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:path="
      << (work / "bus").string()
      << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  auto display = start_helper(
      {*xvfb, "-displayfd", "@fd", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
      env, work / "xvfb.log");
  auto bus = start_helper(
      {*dbus, "--config-file=" + (work / "bus.conf").string(), "--nofork", "--print-address=@fd"},
      env, work / "bus.log");
  int status = 0;
  if (!display || !bus) {
    std::fprintf(stderr, "bench_desktop: %s did not start\n", display ? "dbus-daemon" : "Xvfb");
    status = 1;
  }

  if (status == 0) {
    env["DISPLAY"] = ":" + display->line;
    env["GDK_BACKEND"] = "x11";
    env["DBUS_SESSION_BUS_ADDRESS"] = bus->line;
    // The accessibility bridge would look for its own bus; neither program needs it.
    env["NO_AT_BRIDGE"] = "1";
    // Whatever the page asks of the cloud fails at once on loopback.
    env["TRELK_API_BASE"] = "https://127.0.0.1:9";
    env["TRELK_API_BASE_ALT"] = "https://127.0.0.1:9";
    std::ofstream(work / "bare.html") << kBarePage;

    std::vector<double> app_start, app_rss, app_pss, bare_start, bare_rss, bare_pss;
    int app_procs = 0;
    int bare_procs = 0;
    for (int i = 0; i < runs && status == 0; ++i) {
      std::string error;
      auto ours = run_once({TRELK_EXE}, env, work / ("app-" + std::to_string(i)), error);
      auto bare = ours ? run_once({BARE_WEBVIEW, (work / "bare.html").string()}, env,
                                  work / ("bare-" + std::to_string(i)), error)
                       : std::nullopt;
      if (!ours || !bare) {
        std::fprintf(stderr, "bench_desktop: %s (logs in %s)\n", error.c_str(), work.c_str());
        status = 1;
        break;
      }
      app_start.push_back(ours->start_ms);
      app_rss.push_back(ours->memory.rss_mb);
      app_pss.push_back(ours->memory.pss_mb);
      app_procs = ours->memory.processes;
      bare_start.push_back(bare->start_ms);
      bare_rss.push_back(bare->memory.rss_mb);
      bare_pss.push_back(bare->memory.pss_mb);
      bare_procs = bare->memory.processes;
    }
    if (status == 0) {
      std::printf(
          "desktop start-up and idle memory: median of %d runs each, private Xvfb, "
          "%lld s idle\n",
          runs, static_cast<long long>(kIdle.count()));
      std::printf("%-28s %12s %16s %8s\n", "", "trelk", "bare WebKitGTK", "ratio");
      row("start to first invoke, ms", app_start, bare_start, "%.1f");
      row("RSS, all processes, MiB", app_rss, bare_rss, "%.1f");
      row("PSS, all processes, MiB", app_pss, bare_pss, "%.1f");
      std::printf("%-28s %12d %16d\n", "processes", app_procs, bare_procs);
    }
  }

  if (bus) stop_group(bus->pid);
  if (display) stop_group(display->pid);
  if (status == 0) fs::remove_all(work);
  return status;
}
