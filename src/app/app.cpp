/*
 * Keeps named shutdown steps in a vector: add appends a step, and add_first puts one ahead of all
 * earlier ones. run executes them once, in order, and swallows each exception so that later steps
 * still run. install_commands calls every area's installer in a fixed order.
 */
#include "app/app.hpp"

#include "pergame/pergame.hpp"

namespace trelk {

void ShutdownSequence::add(std::string name, std::function<void()> step) {
  steps_.emplace_back(std::move(name), std::move(step));
}

void ShutdownSequence::add_first(std::string name, std::function<void()> step) {
  steps_.emplace(steps_.begin(), std::move(name), std::move(step));
}

void ShutdownSequence::run() {
  // done_ is set before the steps run, so any later call, even one made by a step, returns at
  // once.
  if (done_) return;
  done_ = true;
  for (auto& [name, step] : steps_) {
    try {
      step();
    } catch (...) {
    }
  }
}

std::vector<std::string> ShutdownSequence::names() const {
  std::vector<std::string> out;
  for (const auto& step : steps_) out.push_back(step.first);
  return out;
}

void install_commands(App& app) {
  install_shell_commands(app);
  install_net_commands(app);
  install_cloud_commands(app);
  install_link_commands(app);
  install_proc_commands(app);
  install_tune_commands(app);
  install_desktop_commands(app);
  install_tunnel_service(app);
  install_netmon(app);
  install_pergame(app);  // after the tunnel's service: it extends its operations
}

}  // namespace trelk
