// Dispatcher overhead against a direct call, and net_ping against the system ping.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "app/app.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ns_since(Clock::time_point start) {
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void dispatcher_overhead() {
  using namespace trelk;
  constexpr int kCalls = 200000;
  WorkerPool pool;
  Dispatcher dispatcher(pool, {{"bench_echo", Runs::Sync, {{"value", ArgType::Boolean}}}});
  Handler handler = [](const Args& a) -> CommandResult { return Json(a.boolean("value")); };
  dispatcher.set_handler("bench_echo", handler);
  const Json args = {{"value", true}};

  volatile bool sink = false;
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) sink = handler(Args(args)).value().get<bool>();
  const double direct = ns_since(start) / kCalls;

  start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    dispatcher.invoke("bench_echo", args, [&](CommandResult r) { sink = r.value().get<bool>(); });
  }
  const double dispatched = ns_since(start) / kCalls;
  (void)sink;
  std::printf("dispatch: %.0f ns per call, direct call %.0f ns; ratio %.2f\n", dispatched, direct,
              dispatched / direct);
}

double system_ping_ms() {
  const char* argv[] = {"ping", "-c1", "-W1", "-q", "127.0.0.1", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ping", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return ns_since(start) / 1e6;
}

void ping_against_system() {
  using namespace trelk;
  constexpr int kRuns = 30;
  auto platform = make_platform();
  WorkerPool pool;
  App app(platform, pool);
  install_commands(app);
  const Json args = {{"target", "127.0.0.1"}, {"physical", false}};
  std::vector<double> ours, system;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    auto r = app.dispatcher.invoke_and_wait("net_ping", args);
    ours.push_back(ns_since(start) / 1e6);
    if (!r.ok() || r.value().is_null()) std::printf("net_ping gave no answer\n");
    system.push_back(system_ping_ms());
  }
  if (median(system) < 0) {
    std::printf("net_ping: %.3f ms median; system ping not available\n", median(ours));
    return;
  }
  std::printf("net_ping: %.3f ms median, system ping -c1 %.3f ms; ratio %.3f\n", median(ours),
              median(system), median(ours) / median(system));
}

}  // namespace

int main() {
  dispatcher_overhead();
  ping_against_system();
  return 0;
}
