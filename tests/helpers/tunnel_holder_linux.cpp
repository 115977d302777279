// trelk_tunnel_holder FOLDER NAME: creates the tunnel adapter NAME through the
// driver library in FOLDER, in the current network namespace, prints "up" and
// waits to be killed. "failed CODE" and exit code 1 when the adapter could not be
// made.
#include <unistd.h>

#include <iostream>
#include <string>

#include "platform/linux/tunnel_linux.hpp"
#include "wg/wireguard.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  trelk::LinuxDriver driver(argv[1]);
  trelk::WireGuardLoader loader(driver);
  auto api = loader.get();
  if (!api) {
    std::cout << "failed " << api.error() << std::endl;
    return 1;
  }
  const std::string name = argv[2];
  const std::u16string wide(name.begin(), name.end());
  if (!api.value().create_adapter(wide.c_str(), wide.c_str(), nullptr)) {
    std::cout << "failed " << driver.last_error() << std::endl;
    return 1;
  }
  std::cout << "up" << std::endl;
  for (;;) ::pause();
}
