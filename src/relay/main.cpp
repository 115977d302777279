// trelk-relay: a relay node of trelk. "init", "invite", "revoke", "status" and
// "serve" (what the systemd unit runs) are the product; see usage() and
// docs/relay.md. Besides them:
//
//   trelk-relay agent --listen 127.0.0.1:9000 --token-file node.token
//                     --server-public-key BASE64 --endpoint 198.18.1.2:51820
//                     [--subnet 10.77.0] [--game-host 198.18.0.10]
//                     [--uapi /var/run/wireguard/relay.sock]
//                     [--route-via GATEWAY [--route-table N]] [--port-file FILE]
//                     [--fleet ADDR,ADDR...]
//
// "agent" serves the node API over plain HTTP with one token and keeps its peers
// in memory, around a WireGuard device someone else set up: the lab's and the
// tests' relays. Peers go to wireguard-go through its UAPI socket when --uapi is
// given, and are only recorded otherwise. With --route-via, every address a
// client allows gets a /32 route through GATEWAY (in table N, default main).
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <iostream>

#include "lab_util.hpp"
#include "relay/dual_path.hpp"
#include "relay/node_api.hpp"
#include "relay/relay_serve.hpp"
#include "relay/relay_setup.hpp"
#include "relay/relay_store.hpp"
#include "wg/addressing.hpp"

namespace trelk::relay {
namespace {

// Reads the token file and strips trailing whitespace, such as the newline an editor or echo
// leaves. An unreadable file gives nullopt. A file of only whitespace gives an empty string, which
// run_agent refuses separately.
std::optional<std::string> read_token(const std::string& path) {
  auto token = lab::read_text_file(path);
  if (!token) return std::nullopt;
  while (!token->empty() && std::isspace(static_cast<unsigned char>(token->back()))) {
    token->pop_back();
  }
  return token;
}

// Runs the agent: it builds a Node from the options, installs the routes and serves until a stop
// signal. Every option error is reported and exits with 2 before anything binds. The stop signals
// are taken at the very start, and that set is what serve_until_stopped waits on at the end.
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
  // Agent mode has a single token with no invite behind it. A match yields the empty owner, so
  // peers get owner "". Any other token yields nothing, and the pre-routing check turns that into
  // a 401.
  node.token_owner = [token = *token](const std::string& given) -> std::optional<std::string> {
    if (!lab::same_secret(given, token)) return std::nullopt;
    return "";
  };
  node.server_public_key = lab::option(options, "server-public-key").value_or("");
  node.endpoint = lab::option(options, "endpoint").value_or("");
  // When these are absent, Node keeps its own defaults for the subnet and the probed game host.
  if (auto v = lab::option(options, "subnet")) node.subnet = *v;
  if (auto v = lab::option(options, "game-host")) node.game_host = *v;
  if (auto uapi = lab::option(options, "uapi")) {
    node.backend = std::make_unique<UapiBackend>(*uapi);
  } else {
    node.backend = std::make_unique<MemoryBackend>();
  }
  if (auto via = lab::option(options, "route-via")) {
    auto table = lab::option(options, "route-table").value_or("");
    // The table must be digits only and at most 9 of them, so std::stoul cannot overflow, and
    // nonzero. An empty table passes and means the main table. For example, "100" passes, while
    // "0", "-1" and "1e3" are refused.
    bool table_ok = table.find_first_not_of("0123456789") == std::string::npos &&
                    table.size() <= 9 && (table.empty() || std::stoul(table) > 0);
    if (!parse_dotted(*via) || !table_ok) {
      std::cerr << "trelk-relay: bad --route-via or --route-table\n";
      return 2;
    }
    node.router = std::make_unique<Router>(*via, table);
  }
  if (!set_dual_path_fleet(lab::option(options, "fleet").value_or(""))) {
    std::cerr << "trelk-relay: bad --fleet (relay addresses separated by commas)\n";
    return 2;
  }
  // The extensions must be in place before install_routes, which adds each extension's routes and
  // consults them on every /v1/peer.
  node.extensions = relay_extensions();

  httplib::Server server;
  server.set_tcp_nodelay(true);  // no 40 ms wait for the body behind the head
  install_routes(server, node);
  // The default port 0 lets the system pick a port. bound is the port actually taken, and it is
  // what the port file receives.
  int bound = lab::bind_server(server, lab::option(options, "listen").value_or("127.0.0.1:0"));
  if (bound <= 0) {
    std::cerr << "trelk-relay: cannot listen on --listen\n";
    return 2;
  }
  lab::serve_until_stopped("trelk-relay", {&server}, {bound}, lab::option(options, "port-file"),
                           stop_signals);
}

// Returns 2, so every `return usage()` in the dispatch exits with the usage-error status.
int usage() {
  std::cerr << "usage: trelk-relay init --public-address ADDR [--port 51820] [--api-port PORT]\n"
               "                        [--interface NAME] [--subnet A.B.C] [--probe-target IP]\n"
               "       trelk-relay invite [--name NAME]\n"
               "       trelk-relay revoke NAME\n"
               "       trelk-relay status\n"
               "       trelk-relay serve [--listen HOST:PORT] [--port-file FILE]\n"
               "       trelk-relay uninstall\n"
               "       trelk-relay agent --listen HOST:PORT --token-file FILE [OPTION]...\n"
               "Every command but agent takes --config DIR (default /etc/trelk-relay) and\n"
               "--state DIR (default /var/lib/trelk-relay).\n";
  return 2;
}

using Options = std::multimap<std::string, std::string>;

// Each directory comes from its option first, then from the environment variable if it is set and
// non-empty, then from the fallback. For example, TRELK_RELAY_STATE="" with no --state gives
// /var/lib/trelk-relay.
RelayPaths paths_of(const Options& options) {
  auto from = [&](const char* option_name, const char* variable, const char* fallback) {
    if (auto v = lab::option(options, option_name)) return *v;
    const char* env = std::getenv(variable);
    return std::string(env && *env ? env : fallback);
  };
  return {from("config", "TRELK_RELAY_CONFIG", "/etc/trelk-relay"),
          from("state", "TRELK_RELAY_STATE", "/var/lib/trelk-relay")};
}

// why starts as the "run init first" message, so a missing or non-JSON file reports exactly that.
// A file that parses but fails read_config reports whatever why holds after that call.
std::optional<RelayConfig> config_of(const RelayPaths& paths) {
  auto text = lab::read_text_file(paths.config_file());
  auto json = text ? parse_json(*text) : std::nullopt;
  std::string why = "no configuration: run trelk-relay init first";
  auto config = json ? read_config(*json, why) : std::nullopt;
  if (!config) std::cerr << "trelk-relay: " << paths.config_file() << ": " << why << "\n";
  return config;
}

// An absent option gives the fallback. Otherwise the text must be 1 to 5 digits and its value from
// 1 to 65535, else nullopt. The 5-digit cap keeps std::stoi in range. For example, "080" gives 80,
// while "70000" passes the digit check but fails the range.
std::optional<int> port_option(const Options& options, const char* name, int fallback) {
  auto text = lab::option(options, name);
  if (!text) return fallback;
  if (text->empty() || text->size() > 5 ||
      text->find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  int port = std::stoi(*text);
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// What init made: the configuration, the WireGuard keys, the certificate's digest.
struct Identity {
  RelayConfig config;
  RelayKeys keys;
  std::string sha256;
};

// config_of has already printed its reason when it fails. Missing keys or an unreadable
// certificate digest share one message.
std::optional<Identity> identity_of(const RelayPaths& paths) {
  auto config = config_of(paths);
  if (!config) return std::nullopt;
  auto keys = read_keys(paths);
  auto sha256 = certificate_sha256(paths.certificate());
  if (!keys || !sha256) {
    std::cerr << "trelk-relay: the keys in " << paths.config << " are unreadable\n";
    return std::nullopt;
  }
  return Identity{*config, *keys, *sha256};
}

int run_init(const Options& options) {
  RelayConfig config;
  config.public_address = lab::option(options, "public-address").value_or("");
  auto port = port_option(options, "port", config.port);
  // --api-port defaults to the chosen WireGuard port, so "--port 443" alone gives the API TCP 443
  // as well. When --port is invalid, the default's port is used here only to get past this line
  // before the error below.
  auto api_port = port_option(options, "api-port", port.value_or(config.port));
  if (!port || !api_port) {
    std::cerr << "trelk-relay: --port and --api-port take a number from 1 to 65535\n";
    return 2;
  }
  config.port = *port;
  config.api_port = *api_port;
  if (auto v = lab::option(options, "interface")) config.interface_name = *v;
  if (auto v = lab::option(options, "subnet")) config.subnet = *v;
  if (auto v = lab::option(options, "probe-target")) config.probe_target = *v;
  RelayPaths paths = paths_of(options);
  if (auto why = init_relay(paths, config); !why.empty()) {
    std::cerr << "trelk-relay: " << why << "\n";
    // A reason from init_relay containing "must" is treated as a usage error and exits with 2. Any
    // other failure exits with 1.
    return why.find("must") != std::string::npos ? 2 : 1;
  }
  auto identity = identity_of(paths);
  if (!identity) return 1;
  std::cout << "trelk-relay: ready in " << paths.config << "\n"
            << "  WireGuard public key " << identity->keys.public_key << ", UDP " << config.port
            << "\n"
            << "  node API https://" << config.public_address << ":" << config.api_port
            << ", certificate SHA-256 " << identity->sha256 << "\n"
            << "Next: systemctl enable --now trelk-relay, then trelk-relay invite --name NAME\n";
  return 0;
}

// The host's name cut to what an invite name may hold, made unique.
std::string default_invite_name(RelayStore& store) {
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // gethostname truncates it.
  char host[256] = {};
  gethostname(host, sizeof(host) - 1);
  std::string base;
  for (char c : std::string(host)) {
    // Each character is kept only if it alone is a valid invite name, which filters the host name
    // character by character.
    if (valid_invite_name(std::string(1, c))) base += c;
  }
  // Cutting to 28 characters leaves room for a suffix up to "-999" within a 32-character name. For
  // example, host "game-box" with invites "game-box" and "game-box-2" already taken gives
  // "game-box-3".
  base = base.substr(0, 28);
  if (base.empty()) base = "relay";
  std::set<std::string> taken;
  for (const auto& invite : store.invites()) taken.insert(invite.name);
  std::string name = base;
  for (int n = 2; taken.contains(name); ++n) name = base + "-" + std::to_string(n);
  return name;
}

int run_invite(const Options& options) {
  RelayPaths paths = paths_of(options);
  auto identity = identity_of(paths);
  if (!identity) return 1;
  RelayStore store(paths.database());
  // The argument to value_or is evaluated first, so the default name is computed and the store is
  // read even when --name is given.
  std::string name = lab::option(options, "name").value_or(default_invite_name(store));
  if (!valid_invite_name(name)) {
    std::cerr << "trelk-relay: a name is 1 to 32 letters, digits, '.', '_' or '-'\n";
    return 2;
  }
  // Only the token's digest is stored. The plain token leaves the program only inside the printed
  // invite code.
  std::string token = new_token();
  if (auto why = store.put_invite({name, token_digest(token), std::time(nullptr)}); !why.empty()) {
    std::cerr << "trelk-relay: " << why << "\n";
    return 1;
  }
  std::cout << invite_code(name, identity->config, token, identity->sha256,
                           identity->keys.public_key)
            << "\n";
  return 0;
}

// The serving relay's pid, if one runs (its pid file names a trelk-relay).
std::optional<pid_t> serving_pid(const RelayPaths& paths) {
  // The pid file must hold only digits and newlines. The /proc comm check keeps a stale pid, now
  // reused by some other process, from being signalled.
  auto text = lab::read_text_file(paths.pid_file());
  if (!text || text->empty() || text->find_first_not_of("0123456789\n") != std::string::npos) {
    return std::nullopt;
  }
  pid_t pid = static_cast<pid_t>(std::stol(*text));
  auto comm = lab::read_text_file("/proc/" + std::to_string(pid) + "/comm");
  if (!comm || !comm->starts_with("trelk-relay")) return std::nullopt;
  return pid;
}

int run_revoke(const Options& options, const std::vector<std::string>& words) {
  // revoke takes exactly one positional word, the invite's name.
  if (words.size() != 1 || !valid_invite_name(words[0])) return usage();
  RelayPaths paths = paths_of(options);
  if (!config_of(paths)) return 1;
  RelayStore store(paths.database());
  auto gone = store.revoke(words[0]);
  if (!gone) {
    std::cerr << "trelk-relay: no invite named " << words[0] << "\n";
    return 1;
  }
  // serve's signal loop answers SIGHUP with resync, which drops the revoked peers from WireGuard
  // and rebuilds the firewall. With no serving relay, the store alone changes.
  if (auto pid = serving_pid(paths)) kill(*pid, SIGHUP);
  std::cout << "trelk-relay: revoked " << words[0] << " (" << *gone << " peers removed)\n";
  return 0;
}

int run_status(const Options& options) {
  RelayPaths paths = paths_of(options);
  auto identity = identity_of(paths);
  if (!identity) return 1;
  const RelayConfig* config = &identity->config;
  RelayStore store(paths.database());
  auto peers = store.peers();
  auto pid = serving_pid(paths);
  std::cout << "relay      " << config->public_address << " (WireGuard UDP " << config->port
            << ", node API TCP " << config->api_port << ", interface " << config->interface_name
            << ")\n"
            << "serving    " << (pid ? "yes, pid " + std::to_string(*pid) : std::string("no"))
            << "\n"
            << "public key " << identity->keys.public_key << "\n"
            << "sha256     " << identity->sha256 << "\n"
            << "peers      " << peers.size() << "\n";
  // Each invite counts the peers whose owner is its name. Peers with an owner matching no listed
  // invite appear only in the total above.
  for (const auto& invite : store.invites()) {
    auto count = std::count_if(peers.begin(), peers.end(),
                               [&](const auto& p) { return p.second.owner == invite.name; });
    std::cout << "invite     " << invite.name << ": " << count << " peers\n";
  }
  return 0;
}

// agent is dispatched before the general parse and gets its own argv, whose first word is "agent".
int run(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "agent") return run_agent(argc - 1, argv + 1);
  Options options = lab::parse_options(argc - 1, argv + 1, {});
  std::vector<std::string> words;
  // Every "--option" is taken to have a value, and the following word is skipped. For example,
  // "revoke --config /tmp/c alice" leaves words = ["alice"]. Commands given unexpected words fall
  // through to usage.
  for (int i = 2; i < argc; ++i) {
    std::string word = argv[i];
    if (word.starts_with("--")) {
      ++i;  // its value
      continue;
    }
    words.push_back(word);
  }
  try {
    if (command == "init" && words.empty()) return run_init(options);
    if (command == "invite" && words.empty()) return run_invite(options);
    if (command == "revoke") return run_revoke(options, words);
    if (command == "status" && words.empty()) return run_status(options);
    if (command == "serve" && words.empty()) {
      return serve(paths_of(options), lab::option(options, "listen").value_or(""),
                   lab::option(options, "port-file").value_or(""));
    }
    if (command == "uninstall" && words.empty()) return uninstall(paths_of(options));
  } catch (const std::runtime_error& e) {
    std::cerr << "trelk-relay: " << e.what() << "\n";
    return 1;
  }
  return usage();
}

}  // namespace
}  // namespace trelk::relay

int main(int argc, char** argv) {
  // This is the last catch, so any other std::exception still ends with a message and exit 1
  // instead of terminating the program.
  try {
    return trelk::relay::run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "trelk-relay: " << e.what() << "\n";
    return 1;
  }
}
