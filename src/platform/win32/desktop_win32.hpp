#pragma once
// The desktop application on Windows: WebView2 views in two Win32 windows, the
// notification-area icon, RegisterHotKey hotkeys, the single-instance mutex and
// the Run-key autostart. The names below are shared with the test runtime, which
// drives a running copy through them.
#include <windows.h>

#include <memory>
#include <string>

#include "platform/platform.hpp"

namespace trelk {

// The message-only window that takes posted tasks, hotkeys and a second copy's
// wake-up; found by class name.
inline constexpr const wchar_t* kDesktopClass = L"trelk.desktop";
// The hidden top-level window of the tray icon (message-only windows get neither
// the "TaskbarCreated" broadcast nor a menu of their own).
inline constexpr const wchar_t* kTrayClass = L"trelk.tray";
inline constexpr const wchar_t* kFrameClass = L"trelk.window";
inline constexpr const wchar_t* kInstanceMutex = L"Local\\app.trelk.client.desktop";
inline constexpr UINT kRunTasksMessage = WM_APP + 1;
inline constexpr UINT kBringForwardMessage = WM_APP + 2;
inline constexpr UINT kTrayMessage = WM_APP + 3;
// Asks the running desktop to quit (the installer, before it replaces the files).
inline constexpr UINT kQuitMessage = WM_APP + 4;
inline constexpr int kHotkeyAltB = 1;
inline constexpr int kHotkeyAltG = 2;
// Tray menu commands: this plus the item's index in tray_menu().
inline constexpr UINT kTrayCommandBase = 100;
inline constexpr UINT kTrayIconResource = 1;

// The autostart entry: HKCU\<key>, value "trelk".
inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const wchar_t* kRunValue = L"trelk";
std::wstring autostart_command(const std::wstring& executable);  // "\"path\" --minimized"
// Empty on success (removing an absent entry succeeds), else the failure's text.
std::string set_autostart_value(const wchar_t* key, const std::wstring& executable, bool enable);
bool autostart_value_present(const wchar_t* key);

// The tooltip of the tray icon: at most 127 UTF-16 units, never cut inside a
// surrogate pair.
std::wstring tray_tooltip(const std::string& text);

// One command line for CreateProcessW: each argument quoted as CommandLineToArgvW
// reads it back.
std::wstring command_line(const std::vector<std::wstring>& args);

std::unique_ptr<DesktopPort> make_win32_desktop();

}  // namespace trelk
