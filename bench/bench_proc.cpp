// sys_resources on this machine with about 300 extra idle processes, against
// `ps -eo pid,comm,pcpu,rss` over the same processes in the same run.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/app.hpp"

#include "bench_timing.hpp"

extern char** environ;

namespace {

constexpr int kExtraProcesses = 300;
constexpr int kRounds = 30;

pid_t spawn(std::vector<const char*> argv, bool quiet) {
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ) !=
      0) {
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

int main() {
  std::vector<pid_t> idle;
  for (int i = 0; i < kExtraProcesses; ++i) {
    pid_t pid = spawn({"sleep", "300"}, false);
    if (pid > 0) idle.push_back(pid);
  }

  auto platform = trelk::make_platform();
  trelk::WorkerPool pool;
  trelk::App app(platform, pool);
  trelk::install_commands(app);
  std::size_t rows = 0;
  auto resources = [&] {
    auto r = app.dispatcher.invoke_and_wait("sys_resources", trelk::Json::object());
    rows = r ? trelk::to_text(r.value()).size() : 0;
  };
  auto ps = [] {
    pid_t pid = spawn({"ps", "-eo", "pid,comm,pcpu,rss"}, true);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
  };
  resources();  // the first sample only sets the baseline
  ps();
  auto processes = platform.process->snapshot();

  double ours = median_ms(kRounds, resources);
  double theirs = median_ms(kRounds, ps);
  std::printf("processes on the machine: %zu (%zu started for the run)\n",
              processes ? processes->size() : 0, idle.size());
  std::printf("sys_resources: %.2f ms (median of %d, %zu bytes of JSON)\n", ours, kRounds, rows);
  std::printf("ps -eo pid,comm,pcpu,rss: %.2f ms (median of %d)\n", theirs, kRounds);
  std::printf("ratio sys_resources / ps: %.2f (below 1 is faster)\n", ours / theirs);

  for (pid_t pid : idle) kill(pid, SIGKILL);
  for (pid_t pid : idle) waitpid(pid, nullptr, 0);
  return 0;
}
