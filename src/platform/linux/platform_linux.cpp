/*
 * Builds the Linux Platform by giving each port its Linux implementation; the tuning ports are
 * added in a helper that borrows the already-built shell and child ports.
 */
#include "platform/linux/child_linux.hpp"
#include "platform/linux/cloud_linux.hpp"
#include "platform/linux/game_route_linux.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/net_linux.hpp"
#include "platform/linux/net_trace_linux.hpp"
#include "platform/linux/nic_linux.hpp"
#include "platform/linux/nl80211_linux.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/linux/tune_linux.hpp"
#include "platform/linux/tunnel_linux.hpp"

namespace trelk {

namespace {

void add_linux_tune(Platform& p) {
  auto* shell = p.shell.get();
  p.registry = std::make_unique<LinuxRegistry>();
  p.services = std::make_unique<LinuxServices>(p.child.get());
  p.power = std::make_unique<LinuxPower>();
  p.memory = std::make_unique<LinuxMemory>();
  p.facts = std::make_unique<LinuxFacts>();
  // The env callback and the startup port share the raw shell pointer, which stays valid only
  // while the Platform owns p.shell; moving the Platform moves the unique_ptr, not the shell.
  p.startup =
      std::make_unique<LinuxStartup>([shell](const char* name) { return shell->env(name); }, shell);
  p.folders = std::make_unique<LinuxFolders>();
  p.gamemoded = std::make_unique<LinuxGameModeDaemon>();
}

}  // namespace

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
  p.child = make_linux_child();
  // Must come after p.shell and p.child are set: add_linux_tune reads both through get(), and
  // before those lines they would still be null.
  add_linux_tune(p);
  p.trace = make_linux_net_trace();
  p.wifi = std::make_unique<LinuxWifi>();
  p.nic = std::make_unique<LinuxNic>();
  p.datagrams = make_datagram_port();
  p.game_route = make_linux_game_route();
  return p;
}

// Copies every argument, argv[0] included, into owned strings.
std::vector<std::string> process_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace trelk
