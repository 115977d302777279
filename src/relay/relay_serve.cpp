#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include "relay/relay_serve.hpp"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "lab_util.hpp"
#include "relay/node_api.hpp"
#include "relay/relay_store.hpp"
#include "relay/relay_system.hpp"

namespace trelk::relay {
namespace {

int fail(const std::string& why) {
  std::cerr << "trelk-relay: " << why << "\n";
  return 1;
}

std::optional<RelayConfig> load_config(const RelayPaths& paths, std::string& why) {
  auto text = lab::read_text_file(paths.config_file());
  auto json = text ? parse_json(*text) : std::nullopt;
  if (!json) {
    why = "no configuration in " + paths.config_file() + ": run trelk-relay init first";
    return std::nullopt;
  }
  auto config = read_config(*json, why);
  if (!config) why = paths.config_file() + ": " + why;
  return config;
}

// After a revoke the stored peers are fewer than the live ones: the gone ones
// leave WireGuard, and the table is rebuilt from what is stored.
void resync(Node& node, RelayStore& store, WireGuardDevice& device, const Firewall& firewall) {
  std::lock_guard lock(node.mutex);
  auto stored = store.peers();
  for (const auto& [key, record] : node.peers) {
    if (!stored.contains(key)) device.remove_peer(key);
  }
  node.peers = stored;
  if (auto why = firewall.apply(stored); !why.empty()) std::cerr << "trelk-relay: " << why << "\n";
}

}  // namespace

int serve(const RelayPaths& paths, const std::string& listen, const std::string& port_file) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string why;
  auto config = load_config(paths, why);
  if (!config) return fail(why);
  auto keys = read_keys(paths);
  if (!keys) return fail("no WireGuard key in " + paths.wireguard_key() + ": run trelk-relay init");
  RelayStore store(paths.database());

  Node node;
  node.server_public_key = keys->public_key;
  node.endpoint = config->public_address + ":" + std::to_string(config->port);
  node.subnet = config->subnet;
  node.game_host = config->probe_target;
  node.extensions = relay_extensions();
  node.peers = store.peers();
  for (const auto& [key, record] : node.peers)
    node.next_host = std::max(node.next_host, record.host + 1);
  // Every call reads the invites afresh, so a revoke takes effect at once.
  node.token_owner = [&store](const std::string& token) -> std::optional<std::string> {
    if (token.empty()) return std::nullopt;
    return store.invite_of(token_digest(token));
  };
  Firewall firewall(*config, node_groups(node));
  // Runs under node.mutex with the changed record not yet in node.peers. The
  // table is rebuilt whole, so a mode turned off also takes its rule away.
  node.store = [&store, &firewall, &node](const PeerKey& key, const PeerRecord& record) {
    if (auto why = store.put_peer(key, record); !why.empty()) return why;
    auto peers = node.peers;
    peers[key] = record;
    return firewall.apply(peers);
  };

  // The filter comes before the device: no packet is forwarded unfiltered.
  if (auto why = firewall.apply(node.peers); !why.empty()) return fail(why);
  if (!lab::write_text_file_atomic("/proc/sys/net/ipv4/ip_forward", "1\n")) {
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
  }
  auto device = std::make_unique<WireGuardDevice>(*config, paths.state + "/wireguard-go.log");
  if (auto why = device->start(keys->private_key, node.peers); !why.empty()) {
    device->stop();
    firewall.remove();
    return fail(why);
  }
  WireGuardDevice& live = *device;
  node.backend = std::move(device);
  for (const Extension& extension : node.extensions) {
    if (!extension.peer_ready) continue;
    for (const auto& [key, record] : node.peers) {
      if (auto why = extension.peer_ready(node, key, record, nullptr); !why.empty()) {
        std::cerr << "trelk-relay: " << extension.name << ": " << why << "\n";
      }
    }
  }

  httplib::SSLServer server(paths.certificate().c_str(), paths.certificate_key().c_str());
  if (!server.is_valid()) {
    live.stop();
    firewall.remove();
    return fail("cannot load the certificate " + paths.certificate());
  }
  server.set_tcp_nodelay(true);
  server.set_read_timeout(5, 0);  // an untrusted peer gets seconds, not forever
  server.set_payload_max_length(64 * 1024);
  install_routes(server, node);
  std::string where = listen.empty() ? "0.0.0.0:" + std::to_string(config->api_port) : listen;
  int bound = lab::bind_server(server, where);
  if (bound <= 0) {
    live.stop();
    firewall.remove();
    return fail("cannot listen on " + where);
  }
  std::thread listener([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lab::write_text_file_atomic(paths.pid_file(), std::to_string(getpid()) + "\n");
  if (!port_file.empty()) lab::write_text_file_atomic(port_file, std::to_string(bound) + "\n");
  std::cout << "trelk-relay: serving on " << where.substr(0, where.rfind(':') + 1) << bound
            << ", WireGuard " << config->interface_name << " on UDP " << config->port << std::endl;

  for (;;) {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    if (signal_number != SIGHUP) break;
    resync(node, store, live, firewall);
  }
  server.stop();
  live.stop();
  firewall.remove();
  ::unlink(paths.pid_file().c_str());
  std::cout.flush();
  // The listener is not joined: that would wait out every client's keep-alive.
  std::_Exit(0);
}

int uninstall(const RelayPaths& paths) {
  std::string why;
  auto config = load_config(paths, why);
  RelayConfig fallback;
  Firewall firewall(config.value_or(fallback), Json::object());
  int status = firewall.remove().empty() ? 0 : 1;
  std::string name = config.value_or(fallback).interface_name;
  // A relay killed outright leaves wireguard-go's interface only while
  // wireguard-go lives; a left-over link is removed, a missing one is fine.
  if (access(("/sys/class/net/" + name).c_str(), F_OK) == 0)
    run_program({"ip", "link", "delete", name});
  return status;
}

}  // namespace trelk::relay
