// Stands in for the service inside the lab's client namespace: reads one request
// object per line on stdin, answers each with the reply line of the tunnel's pipe
// operations, and tears the tunnel down on SIGTERM, SIGINT or the end of input,
// as the service's stop sequence does.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "core/json.hpp"
#include "platform/platform.hpp"
#include "wg/tunnel.hpp"

namespace {
volatile sig_atomic_t g_stop = 0;
void on_stop(int) {
  g_stop = 1;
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
    }
    std::cout << to_text(reply) << std::endl;
  }
  tunnel_down_local(platform);
  return 0;
}
