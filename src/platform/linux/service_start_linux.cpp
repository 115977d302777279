#include "platform/linux/service_start_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "platform/linux/gio_linux.hpp"

extern char** environ;

namespace trelk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr int kQuickCallMs = 5000;

// A method call's reply, or the D-Bus error's name and errno-like code.
struct Reply {
  Variant value;
  std::string error_name;
  int code = 0;
};

Reply call(GDBusConnection* c, const char* name, const char* path, const char* iface,
           const char* method, GVariant* args, const char* reply_type, int timeout_ms) {
  GError* error = nullptr;
  // systemd asks polkit, which may show the user a dialog: the call must allow it.
  auto flags = static_cast<GDBusCallFlags>(G_DBUS_CALL_FLAGS_NO_AUTO_START |
                                           G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION);
  Reply reply;
  reply.value.reset(g_dbus_connection_call_sync(c, name, path, iface, method, args,
                                                G_VARIANT_TYPE(reply_type), flags, timeout_ms,
                                                nullptr, &error));
  if (error) {
    if (gchar* remote = g_dbus_error_get_remote_error(error)) {
      reply.error_name = remote;
      g_free(remote);
    } else {
      reply.error_name = "local";
    }
    reply.code = error->code;
    g_error_free(error);
  }
  return reply;
}

bool systemd_on(GDBusConnection* c) {
  auto r = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "NameHasOwner", g_variant_new("(s)", kSystemd), "(b)", kQuickCallMs);
  if (!r.value) return false;
  gboolean owned = FALSE;
  g_variant_get(r.value.get(), "(b)", &owned);
  return owned != FALSE;
}

// What a refusal from systemd or polkit means to the user.
Result<std::string> refusal(const Reply& r) {
  const std::string& n = r.error_name;
  if (n == "org.freedesktop.DBus.Error.AccessDenied" ||
      n == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") {
    return Result<std::string>::failure(kServiceStartRefused, ErrorKind::NotPermitted);
  }
  if (n == "org.freedesktop.systemd1.NoSuchUnit" ||
      n == "org.freedesktop.DBus.Error.FileNotFound") {
    return Result<std::string>::failure(kServiceNotInstalled, ErrorKind::ServiceMissing);
  }
  if (n == "org.freedesktop.systemd1.UnitMasked") {
    return Result<std::string>::failure(kServiceMasked);
  }
  return Result<std::string>::failure(
      with_code(kServiceStartFailed, static_cast<std::uint32_t>(r.code)));
}

bool wait_until(const std::function<bool()>& done, Clock::time_point deadline,
                std::chrono::milliseconds poll) {
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

Result<std::string> answered_or_silent(const std::function<bool()>& answers, const char* how,
                                       const ServiceStartOptions& options) {
  if (wait_until(answers, Clock::now() + options.answer_wait, options.poll))
    return std::string(how);
  return Result<std::string>::failure(kServiceSilent, ErrorKind::ServiceUnresponsive);
}

Result<std::string> start_with_systemd(GDBusConnection* c, const std::function<bool()>& answers,
                                       const ServiceStartOptions& options) {
  const char* unit = options.unit.c_str();
  auto state = call(c, kSystemd, kManagerPath, kManager, "GetUnitFileState",
                    g_variant_new("(s)", unit), "(s)", kQuickCallMs);
  if (!state.value) return refusal(state);
  const gchar* file_state = nullptr;
  g_variant_get(state.value.get(), "(&s)", &file_state);
  const std::string file_state_text = file_state ? file_state : "";
  if (file_state_text == "masked" || file_state_text == "masked-runtime") {
    return Result<std::string>::failure(kServiceMasked);
  }
  const int auth_ms = static_cast<int>(options.auth_wait.count());
  // A disabled unit would not come back after a reboot: enable it as well, which
  // is what installing it should have done.
  if (file_state_text == "disabled") {
    const gchar* units[] = {unit, nullptr};
    auto enabled = call(c, kSystemd, kManagerPath, kManager, "EnableUnitFiles",
                        g_variant_new("(^asbb)", units, FALSE, FALSE), "(ba(sss))", auth_ms);
    if (!enabled.value) return refusal(enabled);
  }
  auto started = call(c, kSystemd, kManagerPath, kManager, "StartUnit",
                      g_variant_new("(ss)", unit, "replace"), "(o)", auth_ms);
  if (!started.value) return refusal(started);
  return answered_or_silent(answers, "systemd", options);
}

// pkexec's own exit codes: the dialog was dismissed, or no authorisation (or no
// agent to ask).
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

void reap_later(pid_t pid) {
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

Result<std::string> start_with_pkexec(const std::string& executable,
                                      const std::function<bool()>& answers,
                                      const ServiceStartOptions& options) {
  // The path is an argument of its own, never shell text. pkexec keeps running as
  // the service's parent, so it gets a session of its own and no terminal: it
  // outlives the desktop and nothing of ours waits on it.
  std::vector<std::string> argv = {"pkexec", executable, "--service"};
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                     fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "pkexec", &actions, &attr, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Result<std::string>::failure(
        with_code(kServiceStartFailed, static_cast<std::uint32_t>(rc)));
  }

  // pkexec ends only when the dialog was refused or the service stopped; while it
  // runs, the service is starting or the user is still typing.
  int status = 0;
  bool exited = false;
  auto done = [&] {
    if (answers()) return true;
    pid_t w = waitpid(pid, &status, WNOHANG);
    exited = w == pid;
    return exited;
  };
  const auto deadline = Clock::now() + options.auth_wait + options.answer_wait;
  const bool settled = wait_until(done, deadline, options.poll);
  if (!exited) reap_later(pid);
  if (settled && !exited) return std::string("pkexec");
  if (!settled) return Result<std::string>::failure(kServiceSilent, ErrorKind::ServiceUnresponsive);
  // A service that answered and then stopped at once is a failure, as is any
  // other end of pkexec.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code == kPkexecDismissed || code == kPkexecNotAuthorized) {
    return Result<std::string>::failure(kServiceStartRefused, ErrorKind::NotPermitted);
  }
  return Result<std::string>::failure(
      with_code(kServiceStartFailed, static_cast<std::uint32_t>(code)));
}

}  // namespace

Result<std::string> start_linux_service(const std::string& executable,
                                        const std::function<bool()>& answers,
                                        const ServiceStartOptions& options) {
  auto address = options.bus_address.empty() ? std::nullopt : std::optional(options.bus_address);
  if (auto bus = connect_bus(G_BUS_TYPE_SYSTEM, address); bus && systemd_on(bus.get())) {
    return start_with_systemd(bus.get(), answers, options);
  }
  return start_with_pkexec(executable, answers, options);
}

}  // namespace trelk
