#pragma once
#include <map>
#include <string>

#include "relay/relay_setup.hpp"

namespace trelk::relay {

// "trelk-relay serve": the node API over HTTPS on the configured port (or
// `listen`, "HOST:PORT"), the nftables table, then wireguard-go with every stored
// peer. SIGHUP re-reads the peers (after a revoke); SIGTERM or SIGINT removes the
// interface and the table and ends the process with 0.
int serve(const RelayPaths& paths, const std::string& listen, const std::string& port_file);

// Removes what serve sets up on the host (the table, a left-over interface).
int uninstall(const RelayPaths& paths);

}  // namespace trelk::relay
