#pragma once
// Starting the privileged service from the desktop on Linux: through systemd where
// it runs, else through pkexec as a headless process. The desktop itself never
// runs as root.
#include <chrono>
#include <functional>
#include <string>

#include "core/error.hpp"

namespace trelk {

inline constexpr const char* kServiceUnit = "trelk-svc.service";

inline constexpr const char* kServiceStartRefused = "Запуск службы отменён";
inline constexpr const char* kServiceNotInstalled =
    "Служба trelk не установлена: установите пакет trelk или выполните installer/linux/install.sh";
inline constexpr const char* kServiceMasked = "Служба trelk заблокирована в systemd (masked)";
inline constexpr const char* kServiceSilent = "Служба запущена, но не отвечает";
// "Не удалось запустить службу (код N)"
inline constexpr const char* kServiceStartFailed = "Не удалось запустить службу";

struct ServiceStartOptions {
  // The bus systemd is looked for on; empty: the system bus.
  std::string bus_address;
  std::string unit = kServiceUnit;
  // How long the service has to answer once its start was granted.
  std::chrono::milliseconds answer_wait{15000};
  // How long an authentication dialog (polkit's, or pkexec's) may stay open.
  std::chrono::milliseconds auth_wait{120000};
  std::chrono::milliseconds poll{200};
};

// Starts the service and waits until `answers` is true. The value is "systemd"
// or "pkexec". systemd is used when it owns its name on the bus; it asks polkit,
// so the call blocks while the dialog is open. Without it, pkexec runs
// `EXECUTABLE --service` in a session of its own, with no terminal, and outlives
// this process.
Result<std::string> start_linux_service(const std::string& executable,
                                        const std::function<bool()>& answers,
                                        const ServiceStartOptions& options = {});

}  // namespace trelk
