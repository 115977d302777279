#include "app/app.hpp"
#include "wg/dual_path.hpp"
#include "wg/tunnel.hpp"

namespace trelk {

void install_tunnel_service(App& app) {
  Platform& platform = app.platform;
  install_tunnel_ops(app.service_ops, tunnel_slot(platform));
  if (platform.datagrams) install_dual_path_ops(app.service_ops, *platform.datagrams);
  // No tunnel outlives the service; a bring-up still running is cancelled.
  app.service_stop.add("tunnel down", [&platform] { tunnel_down_local(platform); });
}

}  // namespace trelk
