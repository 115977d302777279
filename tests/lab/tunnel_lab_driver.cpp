// Stands in for the service inside the lab's client namespace: reads one request
// object per line on stdin, answers each with the reply line of the tunnel's pipe
// operations, and tears the tunnel down on SIGTERM, SIGINT or the end of input,
// as the service's stop sequence does. The op "node_call" makes one request to a
// node agent with the client's own routine and the token stored in the data
// folder, as the connect flow does; the cloud's bases and CA come from the
// environment (TRELK_API_BASE, TRELK_API_BASE_ALT, TRELK_CA_FILE).
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "api/cloud_client.hpp"
#include "api/node_access.hpp"
#include "core/json.hpp"
#include "platform/platform.hpp"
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
      if (op == "tunnel_up") reply = tunnel_up_op(platform, *request);
      if (op == "tunnel_add") reply = tunnel_add_op(platform, *request);
      if (op == "tunnel_down") reply = tunnel_down_op(platform, *request);
      if (op == "tunnel_stats") reply = tunnel_stats_op(platform, *request);
      if (op == "node_call") reply = node_call_op(*cloud, *request);
    }
    std::cout << to_text(reply) << std::endl;
  }
  tunnel_down_local(platform);
  return 0;
}
