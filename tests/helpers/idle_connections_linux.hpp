#pragma once
// A local user who connects to the service's socket many times and sends
// nothing: another program (Python; a copy of trelk would be trusted), forked from
// the caller, optionally as another user. The caller kills it when done.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>
#include <string>

namespace trelk::test {

// The holder's pid once all `count` connections are open, or -1.
inline pid_t hold_idle_connections(const std::string& path, int count,
                                   std::optional<uid_t> as_user = std::nullopt) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit files{static_cast<rlim_t>(count + 64), static_cast<rlim_t>(count + 64)};
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (as_user && (::setresgid(*as_user, *as_user, *as_user) != 0 ||
                    ::setresuid(*as_user, *as_user, *as_user) != 0)) {
      ::_exit(120);
    }
    ::dup2(ready[1], 3);
    ::execl("/usr/bin/python3", "python3", "-c",
            "import os,socket,sys,time\n"
            "held=[]\n"
            "for i in range(int(sys.argv[2])):\n"
            "  s=socket.socket(socket.AF_UNIX)\n"
            "  s.connect(sys.argv[1])\n"
            "  held.append(s)\n"
            "os.write(3,b'r')\n"
            "time.sleep(600)\n",
            path.c_str(), std::to_string(count).c_str(), nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  char mark = 0;
  const bool ok = ::read(ready[0], &mark, 1) == 1;
  ::close(ready[0]);
  if (!ok && pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

}  // namespace trelk::test
