#pragma once
#include <cstdint>
#include <stop_token>

#include "platform/platform.hpp"

namespace trelk {

class Win32Shell final : public ShellPort {
 public:
  bool is_elevated() override;
  Result<std::string> executable_path() override;
  bool relaunch_elevated(const std::string& executable) override;
  std::optional<std::string> env(const char* name) override;
  void open_url(const std::string& url) override;
  void attach_console() override;
};

// The service control manager hosts the service role.
class Win32ServiceHost final : public ServiceHostPort {
 public:
  void run_service(const Serve& serve) override;
};

inline constexpr const wchar_t* kServiceName = L"trelk-svc";

// The control handler's answer: stop and shutdown send the stop signal, interrogate
// is acknowledged, every other control (pause and pre-shutdown included) is
// refused with ERROR_CALL_NOT_IMPLEMENTED. Runs on the dispatcher's thread.
std::uint32_t service_control(std::uint32_t control, std::stop_source& stop);

}  // namespace trelk
