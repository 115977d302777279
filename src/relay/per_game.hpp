#pragma once
// Per-game mode on /v1/peer: a client that routes its games by process sends them
// to any destination, so the relay must carry its tunnel traffic to any public
// unicast address, not only to the addresses the client allowed one by one.
#include "relay/node_api.hpp"

namespace trelk::relay {

// "perGame" in a /v1/peer request: true turns the mode on, false or absent turns it
// off, anything else is refused ("bad_per_game"). The datum is PeerRecord::data
// ["perGame"] (true, or absent), which the forwarding layer reads; the reply says
// "perGame": true while the mode is on.
Extension per_game_extension();

// Whether a per-game peer may reach `text`: the same rule as /v1/allow's (a public
// unicast IPv4 address outside the tunnel's own subnet), so private, loopback and
// reserved destinations stay out of reach for every peer.
bool per_game_destination(const Node& node, const std::string& text);

}  // namespace trelk::relay
