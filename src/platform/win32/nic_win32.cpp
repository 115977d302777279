/*
 * Turns a Win32 error code into the system's message with the code attached, and builds the
 * PowerShell adapter port that uses this for its errors.
 */
#include <windows.h>

#include "core/error.hpp"
#include "net/nic_powershell.hpp"
#include "platform/win32/net_win32.hpp"
#include "platform/win32/wide_win32.hpp"

namespace trelk {

std::string system_error_text(std::uint32_t code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // n counts characters without the terminator, and the buffer FormatMessage allocated is freed
  // with LocalFree.
  std::wstring message = n && text ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  // The system's texts end in a line break (and often a full stop).
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  // When the system has no text, a fixed message carries the code instead.
  if (message.empty()) return with_code("Не удалось запустить программу", code);
  return with_code(from_wide(message), code);
}

std::unique_ptr<NicPort> make_win32_nic(ChildPort* child) {
  return std::make_unique<PowerShellNic>(child, system_error_text);
}

}  // namespace trelk
