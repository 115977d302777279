#pragma once
// Network namespaces made by a test for itself, named after the test process so
// parallel runs never meet, and removed even when the test fails.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace trelk::testing_ns {

// Runs a shell command line; the exit status.
inline int sh(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Output and status of a command line.
struct Run {
  int status = -1;
  std::string out;
};
inline Run capture(const std::string& command) {
  Run r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  int rc = pclose(p);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}

// Why namespaces cannot be made here, or empty when they can.
inline std::string netns_unavailable() {
  if (geteuid() != 0) return "needs root to create network namespaces";
  if (sh("command -v ip >/dev/null 2>&1") != 0) return "iproute2 (ip) is not installed";
  return {};
}

// Runs `body` on a thread of its own inside the network namespace `ns` (a name
// under /var/run/netns), so the caller's thread stays where it is. False when the
// namespace could not be entered (and `body` did not run).
inline bool in_namespace(const std::string& ns, const std::function<void()>& body) {
  bool entered = false;
  std::thread inside([&] {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) body();
  });
  inside.join();
  return entered;
}

class Namespaces {
 public:
  explicit Namespaces(const std::string& tag) : prefix_("tk" + tag + std::to_string(getpid())) {}
  ~Namespaces() {
    for (const auto& ns : made_) sh("ip netns del " + ns + " 2>/dev/null");
  }
  // Creates namespace `name` (prefixed); gives its full name.
  std::string add(const std::string& name) {
    std::string full = prefix_ + name;
    sh("ip netns del " + full + " 2>/dev/null");
    if (sh("ip netns add " + full) == 0) made_.push_back(full);
    return full;
  }
  // Runs every line inside the host shell; false at the first failure.
  static bool script(const std::vector<std::string>& lines, std::string* failed = nullptr) {
    for (const auto& line : lines) {
      if (sh(line + " >/dev/null 2>&1") != 0) {
        if (failed) *failed = line;
        return false;
      }
    }
    return true;
  }

 private:
  std::string prefix_;
  std::vector<std::string> made_;
};

}  // namespace trelk::testing_ns
