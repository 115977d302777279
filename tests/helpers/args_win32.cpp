// TkArgs.exe MODE ...: a stand-in child for the child-program runner's tests.
//   echo ARG...   writes each argument as the program saw it (UTF-8), each
//                 followed by a NUL byte, to standard output
//   flood BYTES   writes BYTES bytes to standard output and as many to standard
//                 error, interleaved in small pieces
//   sleep         waits a minute
//   exit CODE     ends with CODE
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

void write_all(HANDLE h, const char* data, DWORD size) {
  while (size > 0) {
    DWORD done = 0;
    if (!WriteFile(h, data, size, &done, nullptr) || done == 0) return;
    data += done;
    size -= done;
  }
}

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 2) return 2;
  std::string mode = utf8(argv[1]);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  if (mode == "echo") {
    for (int i = 2; i < argc; ++i) {
      std::string a = utf8(argv[i]);
      a.push_back('\0');
      write_all(out, a.data(), static_cast<DWORD>(a.size()));
    }
    return 0;
  }
  if (mode == "flood" && argc > 2) {
    long total = std::atol(utf8(argv[2]).c_str());
    std::string o(4096, 'o'), e(4096, 'e');
    for (long left = total; left > 0; left -= 4096) {
      DWORD piece = static_cast<DWORD>(left < 4096 ? left : 4096);
      write_all(out, o.data(), piece);
      write_all(err, e.data(), piece);
    }
    return 0;
  }
  if (mode == "sleep") {
    Sleep(60'000);
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(utf8(argv[2]).c_str());
  return 2;
}
