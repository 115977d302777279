#include "app/app.hpp"
#include "net/ping.hpp"

namespace trelk {

void install_net_commands(App& app) {
  // Asynchronous: the dispatcher already runs it on the pool, so the blocking echo
  // holds a pool thread, never the window thread.
  app.dispatcher.set_handler("net_ping", [&app](const Args& args) -> CommandResult {
    auto ms = icmp_ping(*app.platform.net, args.str("target"), args.boolean("physical"),
                        kNetPingTimeoutMs);
    if (!ms) return Json(nullptr);
    return Json(static_cast<std::uint64_t>(*ms));
  });
}

}  // namespace trelk
