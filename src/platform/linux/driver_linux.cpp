#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/linux/linux_platform.hpp"
#include "platform/linux/tunnel_linux.hpp"
#include "platform/linux/wg_kernel_linux.hpp"

namespace trelk {

namespace {

class SharedLibrary final : public DriverLibrary {
 public:
  // Never closed: the entry points stay valid until the process ends.
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* entry_point(const char* name) override { return dlsym(handle_, name); }
  const char* driver_name() const override { return "wireguard-go"; }

 private:
  void* handle_;
};

}  // namespace

LinuxDriver::LinuxDriver() : folder_(executable_folder()) {}

std::unique_ptr<DriverLibrary> LinuxDriver::load_wireguard_library() {
  const char* forced = std::getenv("TRELK_WIREGUARD_DRIVER");
  const std::string choice = forced ? forced : "";
  if (choice != "wireguard-go") {
    auto kernel = std::make_shared<KernelWireGuard>();
    const int rc = kernel->resolve();
    if (rc == 0) {
      std::cerr << "trelk: WireGuard driver: kernel\n";
      return kernel_driver_library(std::move(kernel));
    }
    if (choice == "kernel") {
      std::cerr << "trelk: WireGuard driver: kernel asked for, but the kernel has none ("
                << std::strerror(rc) << ")\n";
      return nullptr;
    }
    std::cerr << "trelk: WireGuard driver: wireguard-go (the kernel has no WireGuard: "
              << std::strerror(rc) << ")\n";
  }
  return load_wireguard_go();
}

std::unique_ptr<DriverLibrary> LinuxDriver::load_wireguard_go() {
  if (folder_.empty()) return nullptr;
  // A path with a slash makes dlopen load exactly that file, searching nothing.
  void* handle = dlopen((folder_ + "/" + kLinuxDriverFile).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  return std::make_unique<SharedLibrary>(handle);
}

std::uint32_t LinuxDriver::last_error() {
  return static_cast<std::uint32_t>(errno);
}

void LinuxDriver::remove_leftover_tunnel() {
  remove_stale_tunnel("trelk");
}

}  // namespace trelk
