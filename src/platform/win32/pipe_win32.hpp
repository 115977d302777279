#pragma once
#include <string>

#include "platform/pipe_port.hpp"

namespace trelk {

inline constexpr const wchar_t* kServicePipeName = L"\\\\.\\pipe\\trelk-svc";

// Protected DACL: generic-all for LocalSystem and the Administrators group,
// read and write for interactive users (the desktop application of the person at
// the machine). Other local accounts cannot open the pipe.
inline constexpr const wchar_t* kPipeSddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;IU)";

// The service pipe as a named pipe.
class Win32Pipe final : public PipePort {
 public:
  explicit Win32Pipe(std::wstring name = kServicePipeName) : name_(std::move(name)) {}
  Result<std::unique_ptr<PipeListener>> listen() override;
  Connected connect() override;
  std::string comparable_path(const std::string& path) override;
  std::string endpoint() const override;

 private:
  std::wstring name_;
};

// The product's pipe, or the one named by TRELK_SVC_PIPE when that names a local
// pipe ("\\.\pipe\..."): tests and the lab run servers beside an installed service.
inline constexpr const wchar_t* kPipeEnv = L"TRELK_SVC_PIPE";
std::unique_ptr<PipePort> make_win32_pipe();

}  // namespace trelk
