#include "platform/linux/child_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/linux/fd_linux.hpp"

extern char** environ;

namespace trelk {

namespace {

using Clock = std::chrono::steady_clock;

// Reads what is there now; false once the writer side is closed (or broken).
bool read_some(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class LinuxChild final : public ChildPort {
 public:
  ChildRun run(const std::string& program, const std::vector<std::string>& args,
               std::optional<std::chrono::milliseconds> timeout) override {
    ChildRun result;
    if (program.empty() || program.front() != '/') {
      result.start_error = ENOENT;
      return result;
    }
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      result.start_error = static_cast<std::uint32_t>(errno);
      return result;
    }
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      result.start_error = static_cast<std::uint32_t>(errno);
      return result;
    }
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
    // The child's ends must block: a program rarely expects EAGAIN on its output.
    ::fcntl(out_write.get(), F_SETFL, 0);
    ::fcntl(err_write.get(), F_SETFL, 0);

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
    // Its own process group, so a time-out ends whatever it started as well, and
    // default signal handling whatever this process blocks or ignores.
    SpawnAttr attr;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attr.get(), &none);
    posix_spawnattr_setsigdefault(attr.get(), &all);
    posix_spawnattr_setpgroup(attr.get(), 0);
    posix_spawnattr_setflags(
        attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
    out_write.reset();
    err_write.reset();
    if (rc != 0) {
      result.start_error = static_cast<std::uint32_t>(rc);
      return result;
    }
    result.started = true;
    wait_and_drain(pid, out_read.get(), err_read.get(), timeout, result);
    return result;
  }

  std::optional<std::string> system_program(const std::string&) override { return std::nullopt; }

 private:
  // Drains both pipes until the child has ended. The pipes alone are not enough:
  // a program that leaves something running in the background with our pipes
  // open would keep them from ever reaching end of file, so the child's own end
  // (a pidfd) is watched too, and once it fires only what is buffered is taken.
  static void wait_and_drain(pid_t pid, int out_fd, int err_fd,
                             std::optional<std::chrono::milliseconds> timeout, ChildRun& result) {
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    bool out_open = true, err_open = true, ended = false;
    while (!ended && (out_open || err_open || pidfd.valid())) {
      pollfd fds[3];
      nfds_t n = 0;
      int out_i = -1, err_i = -1, pid_i = -1;
      if (out_open) out_i = static_cast<int>(n), fds[n++] = {out_fd, POLLIN, 0};
      if (err_open) err_i = static_cast<int>(n), fds[n++] = {err_fd, POLLIN, 0};
      if (pidfd.valid()) pid_i = static_cast<int>(n), fds[n++] = {pidfd.get(), POLLIN, 0};
      int wait_ms = -1;
      if (timeout) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      int ready = ::poll(fds, n, wait_ms);
      if (ready < 0 && errno == EINTR) continue;
      // Checked on every turn: a child that writes without pause never lets poll
      // time out.
      if (ready == 0 || (timeout && Clock::now() >= deadline)) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        result.timed_out = true;
        break;
      }
      if (ready < 0) break;
      if (out_i >= 0 && fds[out_i].revents) out_open = read_some(out_fd, result.out);
      if (err_i >= 0 && fds[err_i].revents) err_open = read_some(err_fd, result.err);
      if (pid_i >= 0 && fds[pid_i].revents) ended = true;
    }
    // Whatever the child wrote before it ended is in the pipes now.
    if (out_open) read_some(out_fd, result.out);
    if (err_open) read_some(err_fd, result.err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  }
};

}  // namespace

std::unique_ptr<ChildPort> make_linux_child() {
  return std::make_unique<LinuxChild>();
}

}  // namespace trelk
