#pragma once
#include <windows.h>

#include <string>
#include <utility>

namespace trelk {

std::wstring to_wide(const std::string& utf8);
std::string from_wide(const std::wstring& wide);
std::string from_wide(const wchar_t* wide);

// Move-only owner of one HANDLE. valid() rejects both null and
// INVALID_HANDLE_VALUE, since Win32 functions use either for failure.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ScopedHandle(ScopedHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ScopedHandle& operator=(ScopedHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  ~ScopedHandle() { reset(); }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Keeps GetLastError, so a failure code read after a reset is still the caller's.
  void reset(HANDLE h = nullptr) {
    if (valid()) {
      DWORD saved = GetLastError();
      CloseHandle(h_);
      SetLastError(saved);
    }
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace trelk
