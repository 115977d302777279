#include "app/app.hpp"
#include "wg/tunnel.hpp"

namespace trelk {

namespace {

// The pipe operations give whole replies; the service table wants the members
// beyond "ok", or the error text.
OpResult members_of(Json reply) {
  auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) {
    auto error = reply.find("error");
    return OpResult::failure(error != reply.end() && error->is_string() ? error->get<std::string>()
                                                                        : "Ошибка службы");
  }
  reply.erase("ok");
  return reply;
}

}  // namespace

void install_tunnel_service(App& app) {
  Platform& platform = app.platform;
  app.service_ops.tunnel_up = [&platform](const Json& config) {
    return members_of(tunnel_up_op(platform, Json{{"config", config}}));
  };
  app.service_ops.tunnel_add = [&platform](const std::vector<std::string>& ips) {
    return members_of(tunnel_add_op(platform, Json{{"ips", ips}}));
  };
  app.service_ops.tunnel_down = [&platform] {
    return members_of(tunnel_down_op(platform, Json::object()));
  };
  app.service_ops.tunnel_stats = [&platform] {
    return members_of(tunnel_stats_op(platform, Json::object()));
  };
  // No tunnel outlives the service.
  app.service_stop.add("tunnel down", [&platform] { tunnel_down_local(platform); });
}

}  // namespace trelk
