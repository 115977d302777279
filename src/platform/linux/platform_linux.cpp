#include "platform/linux/cloud_linux.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/net_linux.hpp"
#include "platform/linux/nic_linux.hpp"
#include "platform/linux/nl80211_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/linux/tunnel_linux.hpp"

namespace trelk {

Platform make_platform() {
  Platform p;
  p.net = std::make_unique<LinuxNet>();
  p.shell = std::make_unique<LinuxShell>();
  p.service_host = std::make_unique<LinuxServiceHost>();
  p.http = make_linux_http();
  p.loopback = make_linux_loopback();
  p.process = std::make_unique<LinuxProcesses>();
  p.pipe = make_linux_pipe();
  p.desktop = make_linux_desktop();
  p.routes = std::make_unique<LinuxRoutes>();
  p.driver = std::make_unique<LinuxDriver>();
  p.wifi = std::make_unique<LinuxWifi>();
  p.nic = std::make_unique<LinuxNic>();
  return p;
}

std::vector<std::string> process_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace trelk
