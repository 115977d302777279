#include <windows.h>

#include <thread>

#include "platform/win32/wide_win32.hpp"
#include "platform/win32/win32_platform.hpp"

namespace trelk {

namespace {

// The SCM calls back into C functions with no user pointer for the service main,
// so the one service of this process keeps its state here.
struct ServiceState {
  const ServiceHostPort::Serve* serve = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  SERVICE_STATUS status{};
  ScopedHandle stop_event;
};
ServiceState g_service;

void report(DWORD state, DWORD wait_hint = 0) {
  g_service.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_service.status.dwCurrentState = state;
  g_service.status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  g_service.status.dwWin32ExitCode = NO_ERROR;
  g_service.status.dwWaitHint = wait_hint;
  SetServiceStatus(g_service.status_handle, &g_service.status);
}

DWORD WINAPI control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING, 3000);
      SetEvent(g_service.stop_event.get());
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void serve_until(HANDLE stop_event, const ServiceHostPort::Serve& serve) {
  std::jthread server([&serve](std::stop_token stop) { serve(stop); });
  WaitForSingleObject(stop_event, INFINITE);
  server.request_stop();
}

void WINAPI service_main(DWORD, LPWSTR*) {
  g_service.status_handle = RegisterServiceCtrlHandlerExW(L"trelk-svc", control_handler, nullptr);
  if (!g_service.status_handle) return;
  g_service.stop_event = ScopedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  report(SERVICE_RUNNING);
  serve_until(g_service.stop_event.get(), *g_service.serve);
  report(SERVICE_STOPPED);
}

ScopedHandle g_console_stop;

BOOL WINAPI console_handler(DWORD) {
  SetEvent(g_console_stop.get());
  return TRUE;
}

}  // namespace

void Win32ServiceHost::run_service(const Serve& serve) {
  g_service.serve = &serve;
  wchar_t name[] = L"trelk-svc";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  // Fails at once when the SCM did not start this process; that is not an error
  // worth reporting, the process simply ends.
  StartServiceCtrlDispatcherW(table);
}

void Win32ServiceHost::run_foreground(const Serve& serve) {
  g_console_stop = ScopedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SetConsoleCtrlHandler(console_handler, TRUE);
  serve_until(g_console_stop.get(), serve);
}

}  // namespace trelk
