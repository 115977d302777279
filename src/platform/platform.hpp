#pragma once
// One instance of every OS port. Built once in main (make_platform) and handed
// down; tests build it from the fakes.
#include <memory>
#include <string>
#include <vector>

#include "platform/child_port.hpp"
#include "platform/datagram_port.hpp"
#include "platform/driver_port.hpp"
#include "platform/game_route_port.hpp"
#include "platform/http_port.hpp"
#include "platform/loopback_port.hpp"
#include "platform/net_port.hpp"
#include "platform/net_trace_port.hpp"
#include "platform/nic_port.hpp"
#include "platform/process_port.hpp"
#include "platform/pipe_port.hpp"
#include "platform/route_port.hpp"
#include "platform/shell_port.hpp"
#include "platform/tune_ports.hpp"
#include "platform/wifi_port.hpp"

namespace trelk {

struct App;

// The desktop application's windows, tray and event loop.
class DesktopPort {
 public:
  virtual ~DesktopPort() = default;
  // Runs on the main thread until the application exits; gives the exit code. The
  // caller runs the shutdown sequence afterwards.
  virtual int run(App& app, const std::vector<std::string>& args) = 0;
};

struct Platform {
  std::unique_ptr<NetPort> net;
  std::unique_ptr<ShellPort> shell;
  std::unique_ptr<ServiceHostPort> service_host;
  std::unique_ptr<HttpPort> http;
  std::unique_ptr<LoopbackPort> loopback;
  std::unique_ptr<ProcessPort> process;
  std::unique_ptr<PipePort> pipe;
  std::unique_ptr<DesktopPort> desktop;
  std::unique_ptr<RoutePort> routes;
  std::unique_ptr<DriverPort> driver;
  std::unique_ptr<ChildPort> child;
  // PC optimisation.
  std::unique_ptr<RegistryPort> registry;
  std::unique_ptr<ServiceControlPort> services;
  std::unique_ptr<PowerPlanPort> power;
  std::unique_ptr<MemoryPort> memory;
  std::unique_ptr<MachineFactsPort> facts;
  std::unique_ptr<StartupPort> startup;
  std::unique_ptr<FolderPort> folders;
  std::unique_ptr<GameModeDaemonPort> gamemoded;  // null where there is none
  // The kernel's network events for the network monitor; null: no monitor.
  std::unique_ptr<NetTracePort> trace;
  // The Wi-Fi link and the network adapter's power settings.
  std::unique_ptr<WifiPort> wifi;
  std::unique_ptr<NicPort> nic;
  // UDP sockets for the dual-path duplicator.
  std::unique_ptr<DatagramPort> datagrams;
  // Routing a game by process, and the `trelk run` wrapper; null where there is none.
  std::unique_ptr<GameRoutePort> game_route;
};

// Defined once per target by its adapter folder.
Platform make_platform();

// The process arguments as UTF-8, the program path first.
std::vector<std::string> process_arguments(int argc, char** argv);

}  // namespace trelk
