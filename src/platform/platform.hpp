#pragma once
// One instance of every OS port. Built once in main (make_platform) and handed
// down; tests build it from the fakes.
#include <memory>
#include <string>
#include <vector>

#include "platform/net_port.hpp"
#include "platform/pipe_port.hpp"
#include "platform/shell_port.hpp"

namespace trelk {

struct Platform {
  std::unique_ptr<NetPort> net;
  std::unique_ptr<ShellPort> shell;
  std::unique_ptr<ServiceHostPort> service_host;
  std::unique_ptr<PipePort> pipe;
};

struct App;

// Defined once per target by its adapter folder.
Platform make_platform();

// The process arguments as UTF-8, the program path first.
std::vector<std::string> process_arguments(int argc, char** argv);

// The desktop application's window, tray and event loop; returns the exit code
// once the loop has ended. The shutdown sequence runs after it.
int run_desktop(App& app, const std::vector<std::string>& args);

}  // namespace trelk
