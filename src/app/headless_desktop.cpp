#include "app/headless_desktop.hpp"

#include <iostream>

namespace trelk {

namespace {

class HeadlessDesktop final : public DesktopPort {
 public:
  int run(App&, const std::vector<std::string>&) override {
    std::cerr << "trelk: the desktop window is not part of this build yet; "
                 "use --invoke NAME [JSON-ARGS] to run a command\n";
    return 0;
  }
};

}  // namespace

std::unique_ptr<DesktopPort> make_headless_desktop() {
  return std::make_unique<HeadlessDesktop>();
}

}  // namespace trelk
