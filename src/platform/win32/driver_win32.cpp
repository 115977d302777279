#include <windows.h>

#include "platform/win32/tunnel_win32.hpp"

namespace trelk {

namespace {

// LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32: neither the
// current folder nor PATH can supply the driver library.
constexpr DWORD kDriverSearch = 0x00000200 | 0x00000800;

class Module final : public DriverLibrary {
 public:
  // Never freed: the entry points stay valid until the process ends.
  explicit Module(HMODULE module) : module_(module) {}
  void* entry_point(const char* name) override {
    return reinterpret_cast<void*>(GetProcAddress(module_, name));
  }

 private:
  HMODULE module_;
};

}  // namespace

std::unique_ptr<DriverLibrary> Win32Driver::load_wireguard_library() {
  HMODULE module = LoadLibraryExW(L"wireguard.dll", nullptr, kDriverSearch);
  if (!module) return nullptr;
  return std::make_unique<Module>(module);
}

std::uint32_t Win32Driver::last_error() {
  return GetLastError();
}

}  // namespace trelk
