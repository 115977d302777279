#include <iostream>

#include "app/app.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/net_linux.hpp"
#include "platform/linux/tunnel_linux.hpp"

namespace trelk {

namespace {

class NoDesktop final : public DesktopPort {
 public:
  int run(App&, const std::vector<std::string>&) override {
    std::cerr << "trelk: the desktop window is not part of this build yet; "
                 "use --invoke NAME [JSON-ARGS] to run a command\n";
    return 0;
  }
};

}  // namespace

Platform make_platform() {
  Platform p;
  p.net = std::make_unique<LinuxNet>();
  p.shell = std::make_unique<LinuxShell>();
  p.service_host = std::make_unique<LinuxServiceHost>();
  p.desktop = std::make_unique<NoDesktop>();
  p.routes = std::make_unique<LinuxRoutes>();
  p.driver = std::make_unique<LinuxDriver>();
  return p;
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace trelk
