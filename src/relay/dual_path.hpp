#pragma once
// Dual path on the relays. The primary relay runs a merger per dual-path client:
// both copies of the client's datagrams (one straight from the client, one through
// a backup relay) arrive on its UDP port, and it hands them to its WireGuard from
// one fixed loopback socket, so WireGuard's endpoint for the peer never moves;
// every reply goes back on both paths. A backup relay runs a plain forwarder
// between the client and a primary's merger, with no encapsulation, so the MTU
// stays as it is.
//
// Return addresses are only those that sent a valid hello (wg/dual_path.hpp) with
// the peer's path token: a forged source address gets nothing back, so neither
// can be aimed at a third party. The token reaches the client over the node API.
#include <cstdint>
#include <string>
#include <vector>

#include "relay/node_api.hpp"

namespace trelk::relay {

// The relays a backup may forward to (its own fleet): dotted IPv4 addresses
// separated by commas. False, and nothing changed, when one does not parse. Set
// once at start, before the server runs.
bool set_dual_path_fleet(const std::string& addresses);

// "/v1/peer" with "dual": true gains "mergerPort" (the merger's UDP port on the
// relay's endpoint address) and "pathToken"; "/v1/forward" {"to": "ADDR:PORT",
// "pathToken": HEX} returns {"port": N, "endpoint": "ADDR:N"}, a forwarder to a
// fleet primary's merger on this relay's endpoint address.
Extension dual_path_extension();

}  // namespace trelk::relay
