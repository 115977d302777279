#pragma once
// The relay's state in SQLite: invites (name, token digest) and peers. Every
// write is one transaction committed with synchronous=FULL before the call
// returns, so a relay killed at any moment keeps every change it answered.
#include <sqlite3.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "relay/node_api.hpp"

namespace trelk::relay {

struct Invite {
  std::string name;
  std::string token_sha256;
  long long created = 0;  // Unix seconds
};

class RelayStore {
 public:
  // Opens (creating) the database at `path`. Throws std::runtime_error on failure.
  explicit RelayStore(const std::string& path);
  ~RelayStore();
  RelayStore(const RelayStore&) = delete;
  RelayStore& operator=(const RelayStore&) = delete;

  // Adds the invite, or gives an existing name a new token (the old one stops
  // working at once). Empty, or why it failed.
  std::string put_invite(const Invite& invite);
  // Removes the invite and every peer it registered: how many peers went, or
  // nothing when no invite has that name.
  std::optional<int> revoke(const std::string& name);
  std::vector<Invite> invites();
  // The invite whose token has this SHA-256 digest.
  std::optional<std::string> invite_of(const std::string& token_sha256);

  // Writes one peer's record whole. Empty, or why it failed.
  std::string put_peer(const PeerKey& key, const PeerRecord& record);
  std::map<PeerKey, PeerRecord> peers();

 private:
  std::string exec(const std::string& sql);
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

}  // namespace trelk::relay
