/*
 * Assembles the Windows Platform by creating each port in turn, and rebuilds the program's
 * arguments from the wide command line.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/win32/child_win32.hpp"
#include "platform/win32/cloud_win32.hpp"
#include "platform/win32/desktop_win32.hpp"
#include "platform/win32/net_trace_win32.hpp"
#include "platform/win32/net_win32.hpp"
#include "platform/win32/process_win32.hpp"
#include "platform/win32/pipe_win32.hpp"
#include "platform/win32/tune_win32.hpp"
#include "platform/win32/tunnel_win32.hpp"
#include "platform/win32/wide_win32.hpp"
#include "platform/win32/wifi_win32.hpp"
#include "platform/win32/win32_platform.hpp"

namespace trelk {

Platform make_platform() {
  Platform p;
  p.net = std::make_unique<Win32Net>();
  p.shell = std::make_unique<Win32Shell>();
  p.service_host = std::make_unique<Win32ServiceHost>();
  p.http = make_win32_http();
  p.loopback = make_win32_loopback();
  p.process = std::make_unique<Win32Processes>();
  p.pipe = make_win32_pipe();
  p.desktop = make_win32_desktop();
  p.child = make_win32_child();
  // Routes, power, facts and the adapter port get plain pointers into objects owned by the same
  // Platform. The child runner, and the shell for facts, must therefore be created before them.
  p.routes = std::make_unique<Win32Routes>(p.child.get());
  p.driver = std::make_unique<Win32Driver>();
  p.registry = std::make_unique<Win32Registry>();
  p.services = std::make_unique<Win32Services>();
  p.power = std::make_unique<Win32Power>(p.child.get());
  p.memory = std::make_unique<Win32Memory>();
  p.facts = std::make_unique<Win32Facts>(p.child.get(), p.shell.get());
  p.startup = std::make_unique<Win32Startup>();
  p.folders = std::make_unique<Win32Folders>();
  p.trace = make_win32_net_trace();
  p.wifi = std::make_unique<Win32Wifi>();
  // After the child runner: the adapter settings go through PowerShell.
  p.nic = make_win32_nic(p.child.get());
  p.datagrams = make_datagram_port();
  return p;
}

// argv from the C runtime is in the ANSI code page; the wide command line keeps
// every character.
std::vector<std::string> process_arguments(int, char**) {
  int count = 0;
  // Both parameters are ignored. If CommandLineToArgvW fails, wide is null and the result is
  // empty.
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  // Each argument goes through from_wide, program name included, in command-line order.
  for (int i = 0; wide && i < count; ++i) out.push_back(from_wide(wide[i]));
  if (wide) LocalFree(wide);
  return out;
}

}  // namespace trelk
