#include "app/app.hpp"
#include "wg/tunnel.hpp"

namespace trelk {

void add_tunnel_exit_steps(App& app, bool desktop) {
  // Only the desktop application tells the service: a scripted --invoke run must
  // leave the service's tunnel alone. The outcome is ignored in every case.
  if (desktop) {
    app.shutdown.add("tunnel down in the service", [&app] {
      app.service_call(Json{{"op", "tunnel_down"}});
    });
  }
  // An in-process tunnel must not outlive the process: on Linux its wireguard-go
  // would otherwise keep running. A no-op when no tunnel is up here.
  app.shutdown.add("tunnel down in process", [&app] { tunnel_down_local(app.platform); });
}

}  // namespace trelk
