#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stop_token>

#include "platform/win32/win32_platform.hpp"

namespace trelk {

namespace {

// The dispatcher calls the service main with no user pointer, so the one service
// of this process keeps what it needs here.
const ServiceHostPort::Serve* g_serve = nullptr;
// The one-shot stop channel; the control handler's context is its sending end.
std::stop_source g_stop;
SERVICE_STATUS_HANDLE g_status = nullptr;

// A failed report is ignored: there is no one to tell.
void report(DWORD state, DWORD controls_accepted) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = controls_accepted;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwCheckPoint = 0;
  status.dwWaitHint = 0;
  SetServiceStatus(g_status, &status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID context) {
  return service_control(control, *static_cast<std::stop_source*>(context));
}

void WINAPI service_main(DWORD, LPWSTR*) {
  g_status = RegisterServiceCtrlHandlerExW(kServiceName, control_handler, &g_stop);
  if (!g_status) return;
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  (*g_serve)(g_stop.get_token());
  report(SERVICE_STOPPED, 0);
}

}  // namespace

std::uint32_t service_control(std::uint32_t control, std::stop_source& stop) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      stop.request_stop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:  // SERVICE_CONTROL_PRESHUTDOWN and PAUSE included
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void Win32ServiceHost::run_service(const Serve& serve) {
  g_serve = &serve;
  wchar_t name[] = L"trelk-svc";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  // Fails at once when the control manager did not start this process; the
  // process then simply ends.
  if (!StartServiceCtrlDispatcherW(table)) return;
  // Client threads may still be inside an operation that uses objects of the
  // caller's frame; end here rather than run destructors under them.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace trelk
