#pragma once
#include "platform/platform.hpp"

namespace trelk {

class LinuxShell final : public ShellPort {
 public:
  bool is_elevated() override;
  Result<std::string> executable_path() override;
  bool relaunch_elevated(const std::string& executable) override;
  bool starts_service() const override { return true; }
  Result<std::string> start_service(const std::string& executable,
                                    const std::function<bool()>& answers) override;
  std::optional<std::string> env(const char* name) override;
  void open_url(const std::string& url) override;
};

// The folder of the running executable, where our own modules sit beside it
// (wireguard.so, trelk-desktop.so); empty when it cannot be read.
std::string executable_folder();

// The service is a plain process under systemd; SIGTERM (or SIGINT) is the stop
// control.
class LinuxServiceHost final : public ServiceHostPort {
 public:
  void run_service(const Serve& serve) override;
};

// The service socket: TRELK_SVC_SOCKET when set and not empty, else
// /run/trelk-svc.sock.
inline constexpr const char* kSocketEnv = "TRELK_SVC_SOCKET";
inline constexpr const char* kDefaultSocketPath = "/run/trelk-svc.sock";
std::unique_ptr<PipePort> make_linux_pipe();
// The GTK desktop (desktop_linux.cpp).
std::unique_ptr<DesktopPort> make_linux_desktop();

}  // namespace trelk
