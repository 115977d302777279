#pragma once
#include "platform/platform.hpp"

namespace trelk {

class LinuxShell final : public ShellPort {
 public:
  bool is_elevated() override;
  Result<std::string> executable_path() override;
  bool relaunch_elevated(const std::string& executable) override;
  std::optional<std::string> env(const char* name) override;
  void open_url(const std::string& url) override;
};

// The service is a plain process under systemd; SIGTERM (and SIGINT in the
// foreground) is the stop control.
class LinuxServiceHost final : public ServiceHostPort {
 public:
  void run_service(const Serve& serve) override;
  void run_foreground(const Serve& serve) override;
};

}  // namespace trelk
