#include "platform/win32/webview2_win32.hpp"

#include <cstdio>

#include "core/error.hpp"
#include "platform/win32/wide_win32.hpp"

namespace trelk::wv2 {

std::string start_failed_text(HRESULT hr) {
  return with_code("Не удалось запустить WebView2", static_cast<std::uint32_t>(hr));
}

std::string load_loader(Loader& out) {
  // LOAD_LIBRARY_SEARCH_APPLICATION_DIR alone: the executable's folder and nowhere else.
  HMODULE module =
      LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  if (!module) {
    const DWORD code = GetLastError();
    const bool absent =
        code == ERROR_MOD_NOT_FOUND || code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return absent ? kLoaderMissing : kLoaderDamaged;
  }
  auto create = reinterpret_cast<CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(module, kCreateEnvironmentExport)));
  auto version = reinterpret_cast<BrowserVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(module, kBrowserVersionExport)));
  if (!create || !version) {
    FreeLibrary(module);
    return kLoaderDamaged;
  }
  LPWSTR found = nullptr;
  const HRESULT hr = version(nullptr, &found);
  const bool runtime = SUCCEEDED(hr) && found && *found;
  if (found) CoTaskMemFree(found);
  if (!runtime) {
    FreeLibrary(module);
    return kRuntimeMissing;
  }
  out = {module, create, version};
  return {};
}

void report_start_failure(const std::string& text) {
  // A GUI program has standard error only when the caller redirected it.
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE && GetFileType(err) != FILE_TYPE_UNKNOWN) {
    const std::string line = text + "\n";
    DWORD written = 0;
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return;
  }
  MessageBoxW(nullptr, to_wide(text).c_str(), L"trelk", MB_OK | MB_ICONERROR);
}

}  // namespace trelk::wv2
