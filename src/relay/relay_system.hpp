#pragma once
// What the relay does to its host: the WireGuard device (wireguard-go through its
// UAPI socket) and forwarding with NAT in an nftables table of its own.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "relay/node_api.hpp"
#include "relay/relay_setup.hpp"

namespace trelk::relay {

// Runs a program without a shell, `input` on its standard input: its exit code,
// or -1 when it could not run.
int run_program(const std::vector<std::string>& args, const std::string& input = "");

// The nftables table "ip trelk_relay". Forwarding from the tunnel goes to the
// node's groups, to each peer's own allowed addresses, and for a peer whose
// "perGame" datum is true to any public unicast address; never to private,
// loopback, link-local or other non-public blocks (the relay's own network, a
// cloud's metadata address). Sources leaving the tunnel are masqueraded.
class Firewall {
 public:
  Firewall(RelayConfig config, Json groups)
      : config_(std::move(config)), groups_(std::move(groups)) {}
  // Replaces the whole table in one transaction. Empty, or why it failed.
  std::string apply(const std::map<PeerKey, PeerRecord>& peers) const;
  // Removes the table; a missing table is no error.
  std::string remove() const;
  std::string ruleset(const std::map<PeerKey, PeerRecord>& peers) const;

 private:
  std::string peer_address(const PeerRecord& record) const;
  RelayConfig config_;
  Json groups_;
};

// wireguard-go as a child process (TRELK_WIREGUARD_GO, else "wireguard-go" from
// PATH), configured through its UAPI socket; the interface gets SUBNET.1/24.
class WireGuardDevice final : public PeerBackend {
 public:
  WireGuardDevice(RelayConfig config, std::string log_path)
      : config_(std::move(config)), log_path_(std::move(log_path)) {}
  ~WireGuardDevice() override { stop(); }
  // Starts the device with the relay's private key and every stored peer.
  std::string start(const std::string& private_key_base64,
                    const std::map<PeerKey, PeerRecord>& peers);
  // Ends wireguard-go, which takes its interface with it.
  void stop();
  std::string add_peer(const PeerKey& key, const std::string& address) override;
  std::string allow(const PeerKey&, const std::vector<std::string>&) override { return ""; }
  std::string remove_peer(const PeerKey& key);

 private:
  std::string socket_path() const;
  RelayConfig config_;
  std::string log_path_;
  pid_t child_ = -1;
};

}  // namespace trelk::relay
