#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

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
  HINSTANCE result =
      ShellExecuteW(nullptr, L"runas", L"powershell.exe", parameters.c_str(), nullptr, SW_HIDE);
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

}  // namespace trelk
