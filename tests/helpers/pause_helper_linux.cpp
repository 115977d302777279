// trelk_pause_helper PID...: starts like the desktop application (the record of
// paused programs under $APPDATA), pauses each PID through the sys_pause command,
// then waits to be killed. Exit code 1 when a pause failed.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "app/app.hpp"

int main(int argc, char** argv) {
  auto platform = trelk::make_platform();
  trelk::WorkerPool pool;
  trelk::App app(platform, pool);
  trelk::install_commands(app);
  trelk::recover_paused_at_startup(app);
  for (int i = 1; i < argc; ++i) {
    auto pid = std::strtoul(argv[i], nullptr, 10);
    auto result = app.dispatcher.invoke_and_wait("sys_pause", trelk::Json{{"pid", pid}});
    if (!result) {
      std::cerr << result.error() << "\n";
      return 1;
    }
  }
  for (;;) ::pause();
}
