#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/linux/linux_platform.hpp"

namespace trelk {

namespace {

void serve_until_signal(const ServiceHostPort::Serve& serve) {
  // Blocked before any thread starts, so every thread inherits the mask and the
  // signal is only ever taken here by sigwait.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  {
    std::jthread server([&serve](std::stop_token stop) { serve(stop); });
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.request_stop();
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void LinuxServiceHost::run_service(const Serve& serve) {
  serve_until_signal(serve);
}
void LinuxServiceHost::run_foreground(const Serve& serve) {
  serve_until_signal(serve);
}

}  // namespace trelk
