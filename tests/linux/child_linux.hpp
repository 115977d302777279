/*
 * Starts test child programs through posix_spawn with the parent's environment plus extra
 * variables, and can hand back the child's standard output through a pipe. Child owns the process
 * id and the pipe's read end: a move hands both over, and destruction kills and reaps a child
 * still running and closes the descriptor. run chains spawn, read_all and wait, and eventually
 * polls a condition every 20 ms until a deadline.
 */
#pragma once
// Child processes for tests: run a program with extra environment variables and
// collect its standard output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace trelk::test {

struct Child {
  pid_t pid = -1;
  int out_fd = -1;  // read end of the child's standard output, or -1

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The moved-from object is left with -1 in both fields, so its destructor neither kills nor
  // closes anything.
  Child(Child&& o) noexcept : pid(o.pid), out_fd(o.out_fd) { o.pid = -1, o.out_fd = -1; }
  ~Child() {
    // SIGKILL comes before waitpid so destroying a Child never blocks on a program that would not
    // exit by itself.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (out_fd >= 0) ::close(out_fd);
  }

  // Exit status as from waitpid; the child is reaped.
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Clearing the id keeps the destructor from killing or waiting on a process that was already
    // reaped.
    pid = -1;
    return status;
  }

  // Reads until read returns 0 at end of output or -1 on error; with out_fd at -1 the first read
  // fails and the result is empty.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(out_fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// `merge_stderr`: the child's standard error goes where its output goes.
inline Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_add,
                   bool capture = true, bool merge_stderr = false) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // The extra variables follow the inherited ones in the list handed to the child.
  env.insert(env.end(), env_add.begin(), env_add.end());
  std::vector<char*> c_env, c_argv;
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);
  // A copy is needed because the strings of the const argv only give const pointers, and
  // posix_spawn takes char*.
  std::vector<std::string> args = argv;
  for (auto& a : args) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (capture) {
    // If the pipe cannot be made, nothing is spawned and the Child comes back with pid -1 and no
    // descriptor.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (merge_stderr) {
    // This dup2 runs after standard output was redirected, so standard error follows it to the
    // pipe or to /dev/null.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  Child child;
  // c_argv[0] is used as a path as it stands; posix_spawn does not search PATH.
  if (posix_spawn(&child.pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data()) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  if (capture) {
    ::close(fds[1]);
    child.out_fd = fds[0];
  }
  return child;
}

// Runs to the end and gives the standard output.
inline std::string run(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env_add = {}) {
  Child child = spawn(argv, env_add);
  std::string out = child.read_all();
  child.wait();
  return out;
}

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline, so a condition that turned true during the final sleep
  // still counts.
  return condition();
}

}  // namespace trelk::test
