// trelk-relay: a relay node of trelk.
//
//   trelk-relay agent --listen 127.0.0.1:9000 --token-file node.token
//                     --server-public-key BASE64 --endpoint 198.18.1.2:51820
//                     [--subnet 10.77.0] [--game-host 198.18.0.10]
//                     [--uapi /var/run/wireguard/relay.sock]
//                     [--route-via GATEWAY [--route-table N]] [--port-file FILE]
//
// "agent" serves the node API over plain HTTP with one token and keeps its peers
// in memory, around a WireGuard device someone else set up: the lab's and the
// tests' relays. Peers go to wireguard-go through its UAPI socket when --uapi is
// given, and are only recorded otherwise. With --route-via, every address a
// client allows gets a /32 route through GATEWAY (in table N, default main).
#include <iostream>

#include "lab_util.hpp"
#include "relay/node_api.hpp"
#include "wg/addressing.hpp"

namespace trelk::relay {
namespace {

std::optional<std::string> read_token(const std::string& path) {
  auto token = lab::read_text_file(path);
  if (!token) return std::nullopt;
  while (!token->empty() && std::isspace(static_cast<unsigned char>(token->back()))) {
    token->pop_back();
  }
  return token;
}

int run_agent(int argc, char** argv) {
  auto options = lab::parse_options(argc, argv, {});
  const sigset_t stop_signals = lab::block_stop_signals();

  Node node;
  auto token_file = lab::option(options, "token-file");
  auto token = token_file ? read_token(*token_file) : std::nullopt;
  if (!token) {
    std::cerr << "trelk-relay: give --token-file FILE with the node token\n";
    return 2;
  }
  if (token->empty()) {
    std::cerr << "trelk-relay: the token file is empty\n";
    return 2;
  }
  node.accepts_token = [token = *token](const std::string& given) {
    return lab::same_secret(given, token);
  };
  node.server_public_key = lab::option(options, "server-public-key").value_or("");
  node.endpoint = lab::option(options, "endpoint").value_or("");
  if (auto v = lab::option(options, "subnet")) node.subnet = *v;
  if (auto v = lab::option(options, "game-host")) node.game_host = *v;
  if (auto uapi = lab::option(options, "uapi")) {
    node.backend = std::make_unique<UapiBackend>(*uapi);
  } else {
    node.backend = std::make_unique<MemoryBackend>();
  }
  if (auto via = lab::option(options, "route-via")) {
    auto table = lab::option(options, "route-table").value_or("");
    bool table_ok = table.find_first_not_of("0123456789") == std::string::npos &&
                    table.size() <= 9 && (table.empty() || std::stoul(table) > 0);
    if (!parse_dotted(*via) || !table_ok) {
      std::cerr << "trelk-relay: bad --route-via or --route-table\n";
      return 2;
    }
    node.router = std::make_unique<Router>(*via, table);
  }
  node.extensions = relay_extensions();

  httplib::Server server;
  server.set_tcp_nodelay(true);  // no 40 ms wait for the body behind the head
  install_routes(server, node);
  int bound = lab::bind_server(server, lab::option(options, "listen").value_or("127.0.0.1:0"));
  if (bound <= 0) {
    std::cerr << "trelk-relay: cannot listen on --listen\n";
    return 2;
  }
  lab::serve_until_stopped("trelk-relay", {&server}, {bound}, lab::option(options, "port-file"),
                           stop_signals);
}

int usage() {
  std::cerr << "usage: trelk-relay agent --listen HOST:PORT --token-file FILE [OPTION]...\n";
  return 2;
}

int run(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "agent") return run_agent(argc - 1, argv + 1);
  return usage();
}

}  // namespace
}  // namespace trelk::relay

int main(int argc, char** argv) {
  try {
    return trelk::relay::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "trelk-relay: " << e.what() << "\n";
    return 1;
  }
}
