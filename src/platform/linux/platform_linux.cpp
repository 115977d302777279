#include <iostream>

#include "app/app.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/net_linux.hpp"

namespace trelk {

Platform make_platform() {
  Platform p;
  p.net = std::make_unique<LinuxNet>();
  p.shell = std::make_unique<LinuxShell>();
  p.service_host = std::make_unique<LinuxServiceHost>();
  p.pipe = make_linux_pipe();
  return p;
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

int run_desktop(App& /*app*/, const std::vector<std::string>& /*args*/) {
  std::cerr << "trelk: the desktop window is not part of this build yet; "
               "use --invoke NAME [JSON-ARGS] to run a command\n";
  return 0;
}

}  // namespace trelk
