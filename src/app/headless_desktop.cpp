#include "app/headless_desktop.hpp"

#include <iostream>

#include "app/app.hpp"

namespace trelk {

namespace {

class HeadlessDesktop final : public DesktopPort {
 public:
  int run(App& app, const std::vector<std::string>&) override {
    app.recover_paused();  // the desktop start-up step, window or not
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
