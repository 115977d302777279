#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "platform/linux/linux_platform.hpp"

namespace trelk {

void LinuxServiceHost::run_service(const Serve& serve) {
  // Blocked before any thread starts, so every thread inherits the mask and the
  // signal is only ever taken here by sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  {
    std::jthread service([&serve](std::stop_token stop) { serve(stop); });
    int signal = 0;
    sigwait(&stop_signals, &signal);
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
