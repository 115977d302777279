// Stands in for trelk-setup.exe in the updater's case: notes its command line in
// the file TRELK_SETUP_STANDIN_OUT names, then ends.
#include <windows.h>

#include <cwchar>

int wmain() {
  wchar_t path[MAX_PATH];
  if (!GetEnvironmentVariableW(L"TRELK_SETUP_STANDIN_OUT", path, MAX_PATH)) return 1;
  HANDLE out =
      CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 1;
  const wchar_t* line = GetCommandLineW();
  DWORD written = 0;
  WriteFile(out, line, static_cast<DWORD>(std::wcslen(line) * sizeof(wchar_t)), &written, nullptr);
  CloseHandle(out);
  return 0;
}
