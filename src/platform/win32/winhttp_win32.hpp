#pragma once
#include <windows.h>
#include <winhttp.h>

namespace trelk {

// Owner of one WinHTTP handle (session, connection or request); closing keeps
// GetLastError, so a failure code read afterwards is still the caller's.
class ScopedInternet {
 public:
  explicit ScopedInternet(HINTERNET h = nullptr) : h_(h) {}
  ScopedInternet(const ScopedInternet&) = delete;
  ScopedInternet& operator=(const ScopedInternet&) = delete;
  ~ScopedInternet() {
    if (h_) {
      DWORD saved = GetLastError();
      WinHttpCloseHandle(h_);
      SetLastError(saved);
    }
  }
  HINTERNET get() const { return h_; }
  // Gives the handle up without closing it (it was closed elsewhere).
  void release() { h_ = nullptr; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

}  // namespace trelk
