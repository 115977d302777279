#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <iostream>
#include <vector>

#include "app/elevation.hpp"
#include "platform/win32/wide_win32.hpp"
#include "platform/win32/win32_platform.hpp"

namespace trelk {

bool Win32Shell::is_elevated() {
  return IsUserAnAdmin() != FALSE;
}

Result<std::string> Win32Shell::executable_path() {
  // Long paths do not fit MAX_PATH; grow until the path is not cut.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return Result<std::string>::failure(
          message_of({"Не удалось определить путь программы", GetLastError()}));
    }
    if (n < buffer.size()) return from_wide(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) {
      return Result<std::string>::failure(
          message_of({"Не удалось определить путь программы", ERROR_INSUFFICIENT_BUFFER}));
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool Win32Shell::relaunch_elevated(const std::string& executable) {
  std::wstring parameters = to_wide(relaunch_parameters(executable));
  // Called on a pool thread, so the window keeps drawing while the consent prompt
  // is open; ShellExecute may hand the verb to COM, which that thread must set up.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE result =
      ShellExecuteW(nullptr, L"runas", L"powershell.exe", parameters.c_str(), nullptr, SW_HIDE);
  if (SUCCEEDED(com)) CoUninitialize();
  // ShellExecuteW reports success as a value above 32.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

std::optional<std::string> Win32Shell::env(const char* name) {
  std::wstring wname = to_wide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return from_wide(value);
}

void Win32Shell::open_url(const std::string& url) {
  std::wstring wide = to_wide(url);
  ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void Win32Shell::attach_console() {
  auto missing = [](DWORD which) {
    HANDLE h = GetStdHandle(which);
    return !h || h == INVALID_HANDLE_VALUE || GetFileType(h) == FILE_TYPE_UNKNOWN;
  };
  const bool out = missing(STD_OUTPUT_HANDLE);
  const bool err = missing(STD_ERROR_HANDLE);
  // Redirected streams (scripts) keep their handles; only the others go to the
  // console of whoever started us (a cmd prompt: use "start /wait" to wait for it).
  if (!out && !err) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  if (out && freopen("CONOUT$", "w", stdout)) std::cout.clear();
  if (err && freopen("CONOUT$", "w", stderr)) std::cerr.clear();
}

}  // namespace trelk
