/*
 * Starts Windows child programs for the tests under Wine and collects their output and exit code.
 * start creates the process, optionally with a pipe whose write end becomes the child's standard
 * output and error, and returns a Process that owns the process handle and the pipe's read end.
 * run chains start, read_all and wait in that order: it drains the pipe before waiting, so a child
 * that fills the pipe can still finish. host_path turns a Unix path into one a Windows program
 * opens through drive Z:. eventually polls a condition until a deadline.
 */
#pragma once
// Child processes for the Windows tests under Wine.
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/win32/wide_win32.hpp"

namespace trelk::test {

// A path of this machine's file system as Windows programs see it under Wine
// (drive Z: is the root).
inline std::wstring host_path(const std::string& unix_path) {
  // For example, "/tmp/a b" becomes "Z:\tmp\a b": only the slashes change, and spaces are left for
  // the caller to quote.
  std::wstring out = L"Z:" + to_wide(unix_path);
  for (auto& c : out) {
    if (c == L'/') c = L'\\';
  }
  return out;
}

struct Process {
  ScopedHandle handle;
  ScopedHandle out;  // read end of its standard output, when captured

  std::string read_all() {
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    // ReadFile fails with a broken pipe once every write end is closed, and that ends the loop.
    // This needs start to have closed its own copy of the write end.
    while (ReadFile(out.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
      text.append(buffer, got);
    }
    return text;
  }
  DWORD wait() {
    WaitForSingleObject(handle.get(), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(handle.get(), &code);
    return code;
  }
  void kill() {
    if (handle.valid()) {
      TerminateProcess(handle.get(), 1);
      WaitForSingleObject(handle.get(), INFINITE);
    }
  }
};

// Starts `exe` with `arguments` (already quoted where needed).
inline Process start(const std::wstring& exe, const std::wstring& arguments, bool capture) {
  Process p;
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  if (capture) {
    CreatePipe(&read_end, &write_end, &inherit, 0);
    // Only the write end is handed to the child. The read end stays in this process alone.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    si.hStdInput = nullptr;
  }
  std::wstring command = L"\"" + exe + L"\" " + arguments;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, capture, CREATE_NO_WINDOW,
                     nullptr, nullptr, &si, &pi)) {
    p.handle = ScopedHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  if (capture) {
    // Closing this process's copy of the write end leaves the child as its only holder, so
    // read_all sees the end of the pipe when the child exits.
    CloseHandle(write_end);
    p.out = ScopedHandle(read_end);
  }
  return p;
}

inline std::string run(const std::wstring& exe, const std::wstring& arguments,
                       DWORD* code = nullptr) {
  Process p = start(exe, arguments, true);
  // A failed start leaves the handle empty. The marker text then makes the failure visible in any
  // string comparison.
  if (!p.handle.valid()) return "<not started>";
  std::string out = p.read_all();
  DWORD c = p.wait();
  if (code) *code = c;
  return out;
}

template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return condition();
}

}  // namespace trelk::test
