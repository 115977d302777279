#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/linux/fd_linux.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/tunnel_linux.hpp"

namespace trelk {

namespace {

int g_stop_pipe = -1;

void on_stop_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto n = write(g_stop_pipe, &byte, 1);
  errno = saved;
}

}  // namespace

void LinuxServiceHost::run_service(const Serve& serve) {
  // A service that was killed left its tunnel's routes (and, before its
  // wireguard-go died with it, the link): the tunnel is ours to clean up, as
  // nothing else manages it.
  if (remove_stale_tunnel("trelk")) std::cerr << "trelk: removed a tunnel left by a previous run\n";
  // A handler rather than a blocked mask and sigwait: libraries loaded with the
  // program (WebKit's allocator) start threads before main, and a signal delivered
  // to one of those would end the process without the stop sequence. A handler runs
  // on whichever thread takes the signal and only wakes this one.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);
  g_stop_pipe = write_end.get();
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  {
    std::jthread service([&serve](std::stop_token stop) { serve(stop); });
    char byte = 0;
    while (read(read_end.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    service.request_stop();
  }
  // Client threads may still be inside an operation that uses objects of the
  // caller's frame; end here rather than run destructors under them.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace trelk
