// Stands in for the service inside the lab's client namespace: reads one request
// object per line on stdin, answers each with the reply line of the tunnel's pipe
// operations, and tears the tunnel down on SIGTERM, SIGINT or the end of input,
// as the service's stop sequence does. The op "node_call" makes one request to a
// node agent with the client's own routine and the token stored in the data
// folder, as the connect flow does; the cloud's bases and CA come from the
// environment (TRELK_API_BASE, TRELK_API_BASE_ALT, TRELK_CA_FILE). The op
// "tunnel_up_failing" is a bring-up whose step "step" fails, for what a failure
// leaves behind on the real system. The op "connect_in_process" is the desktop's
// connect when the service cannot be reached: the connect flow with this process's
// own routines (and its clean-up of a killed run's leftovers).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "api/cloud_client.hpp"
#include "api/node_access.hpp"
#include "core/json.hpp"
#include "link/connect.hpp"
#include "service/dispatch.hpp"
#include "platform/platform.hpp"
#include "wg/dual_path.hpp"
#include "wg/tunnel.hpp"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_stop(int) {
  g_stop = 1;
}
// {"op":"node_call","folder":…,"nodeId":…,"agent":…,"method":…,"path":…,"body":…}
// → {"ok":true,"value":…} or {"ok":false,"error":…}.
trelk::Json node_call_op(trelk::CloudClient& cloud, const trelk::Json& request) {
  using namespace trelk;
  FieldReader r(request);
  const std::string folder = r.str("folder"), node = r.str("nodeId"), agent = r.str("agent"),
                    method = r.str("method"), path = r.str("path");
  if (!r.ok()) return Json{{"ok", false}, {"error", "bad request"}};
  auto token = node_token(folder, node);
  if (!token) return Json{{"ok", false}, {"error", token.error()}};
  const Json body = request.contains("body") ? request["body"] : Json(nullptr);
  auto answer = node_call(cloud, agent, method, path, token.value(), body);
  if (!answer) return Json{{"ok", false}, {"error", answer.error()}};
  return Json{{"ok", true}, {"value", answer.value()}};
}

// {"op":"connect_in_process","folder":…,"nodeId":…,"agent":…,"groups":[…]} → the
// tunnel_up reply.
trelk::Json connect_in_process_op(trelk::Platform& platform, trelk::CloudClient& cloud,
                                  const trelk::Json& request) {
  using namespace trelk;
  FieldReader r(request);
  const std::string folder = r.str("folder"), node = r.str("nodeId"), agent = r.str("agent");
  const auto groups = r.strings("groups");
  if (!r.ok()) return Json{{"ok", false}, {"error", "bad request"}};
  ServiceOps local = not_built_ops();
  install_tunnel_ops(local, tunnel_slot(platform));
  TunnelOwnership owner;
  LinkDeps deps{[](const Json&) { return std::optional<Json>(); },          local, cloud, folder,
                [&platform] { platform.driver->remove_leftover_tunnel(); }, owner, {}};
  auto up = tunnel_connect(deps, node, agent, groups);
  if (!up) return Json{{"ok", false}, {"error", up.error()}};
  return Json{{"ok", true}};
}

// The real ports, but for one step of the bring-up, which fails with EIO:
// "set_configuration" and "set_adapter_state" in the driver library,
// "add_address" and "add_route" (the first on-link prefix) in the route port.
class FailingRoutes final : public trelk::RoutePort {
 public:
  FailingRoutes(trelk::RoutePort& real, std::string step) : real_(real), step_(std::move(step)) {}
  std::uint32_t add_address(std::uint64_t luid, std::uint32_t address) override {
    return step_ == "add_address" ? EIO : real_.add_address(luid, address);
  }
  bool set_interface(std::uint64_t luid, std::uint32_t mtu, std::uint32_t metric) override {
    return real_.set_interface(luid, mtu, metric);
  }
  std::uint32_t add_route(const trelk::RouteSpec& route) override {
    // The relay's host route has a next hop; the tunnel's own routes are on-link.
    return step_ == "add_route" && route.next_hop == 0 ? EIO : real_.add_route(route);
  }
  std::uint32_t delete_route(const trelk::RouteSpec& route) override {
    return real_.delete_route(route);
  }
  std::string route_interface(const std::string& destination) override {
    return real_.route_interface(destination);
  }
  std::string adapter_present(const std::string& name) override {
    return real_.adapter_present(name);
  }

 private:
  trelk::RoutePort& real_;
  std::string step_;
};

int refuse_configuration(trelk::WgAdapter, const void*, std::uint32_t) {
  errno = EIO;
  return 0;
}
int refuse_state(trelk::WgAdapter, int) {
  errno = EIO;
  return 0;
}

trelk::Json tunnel_up_failing_op(trelk::Platform& platform, const trelk::Json& request) {
  using namespace trelk;
  const std::string step = request.value("step", "");
  FailingRoutes routes(*platform.routes, step);
  auto load = [&platform, step]() {
    auto api = load_wireguard(*platform.driver);
    if (api && step == "set_configuration") api.value().set_configuration = refuse_configuration;
    if (api && step == "set_adapter_state") api.value().set_adapter_state = refuse_state;
    return api;
  };
  TunnelManager tunnel(routes, *platform.net, load, [] { return std::int64_t{0}; });
  ServiceOps ops = not_built_ops();
  install_tunnel_ops(ops, tunnel);
  Json reply =
      dispatch_request(Json{{"op", "tunnel_up"}, {"config", request.value("config", Json())}}, ops);
  tunnel.down();
  return reply;
}

}  // namespace

int main() {
  using namespace trelk;
  // A handler, not a blocked mask: WebKit, linked into the program, starts threads
  // before main that would take the signal with its default action.
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  Platform platform = make_platform();
  EnvLookup env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  auto cloud =
      std::make_unique<CloudClient>(*platform.http, steady_clock(), cloud_config_from_env(env));
  ServiceOps ops = not_built_ops();
  install_tunnel_ops(ops, tunnel_slot(platform));
  install_dual_path_ops(ops, *platform.datagrams);
  std::string line;
  for (;;) {
    // Wait for input while watching for a stop signal.
    pollfd in{0, POLLIN, 0};
    timespec tick{0, 20000000};
    const int n = ppoll(&in, 1, &tick, nullptr);
    if (g_stop) break;
    if (n <= 0) continue;
    if (!std::getline(std::cin, line)) break;
    auto request = parse_json(line);
    Json reply = Json{{"ok", false}, {"error", "bad request"}};
    if (request && request->is_object() && (*request)["op"].is_string()) {
      const std::string op = (*request)["op"];
      if (op.rfind("tunnel_", 0) == 0) reply = dispatch_request(*request, ops);
      if (op == "tunnel_up_failing") reply = tunnel_up_failing_op(platform, *request);
      if (op == "node_call") reply = node_call_op(*cloud, *request);
      if (op == "connect_in_process") reply = connect_in_process_op(platform, *cloud, *request);
    }
    std::cout << to_text(reply) << std::endl;
  }
  tunnel_down_local(platform);
  return 0;
}
