#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_platform.hpp"
#include "platform/linux/service_start_linux.hpp"

extern char** environ;

namespace trelk {

bool LinuxShell::is_elevated() {
  return geteuid() == 0;
}

namespace {

Result<std::string> read_own_link() {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n < 0) {
    return Result<std::string>::failure(
        message_of({"Не удалось определить путь программы", static_cast<std::uint32_t>(errno)}));
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// The path this process was started from. An update renames a new file over the
// running one, and from then on the kernel names ours "PATH (deleted)"; PATH is
// still where the program lives: what the relaunch starts, and the image the
// service admits (the updated desktop runs the file now at PATH).
const Result<std::string>& started_path() {
  static const Result<std::string> path = read_own_link();
  return path;
}

// Read as the program loads, before any update can replace the file.
[[maybe_unused]] const Result<std::string>& recorded_at_start = started_path();

}  // namespace

Result<std::string> LinuxShell::executable_path() {
  return started_path();
}

std::string executable_folder() {
  LinuxShell shell;
  auto path = shell.executable_path();
  if (!path) return {};
  const auto slash = path.value().rfind('/');
  return slash == std::string::npos ? std::string() : path.value().substr(0, slash);
}

std::optional<std::string> LinuxShell::env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// A web engine never runs as root: on Linux the administrator button starts the
// service instead (start_service), and nothing relaunches the desktop elevated.
bool LinuxShell::relaunch_elevated(const std::string&) {
  return false;
}

Result<std::string> LinuxShell::start_service(const std::string& executable,
                                              const std::function<bool()>& answers) {
  return start_linux_service(executable, answers);
}

// The URL is xdg-open's one argument, so nothing in it is read by a shell. A
// detached thread reaps the child; xdg-open itself returns once the browser runs.
void LinuxShell::open_url(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
  std::thread([pid] {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace trelk
