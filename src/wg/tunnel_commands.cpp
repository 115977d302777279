#include "app/app.hpp"
#include "wg/tunnel.hpp"

namespace trelk {

void add_tunnel_exit_steps(App& app) {
  // Telling the service is the desktop host's own first step, added only by the
  // copy that ran (a second copy that just woke the first must leave its tunnel).
  // An in-process tunnel must not outlive the process: on Linux its wireguard-go
  // would otherwise keep running. A no-op when no tunnel is up here.
  app.shutdown.add("tunnel down in process", [&app] { tunnel_down_local(app.platform); });
}

}  // namespace trelk
