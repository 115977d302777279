#pragma once
// The reference cloud's storage in SQLite: users, linked identities, sessions,
// one-time sign-in codes, invites and node tokens. Sessions, codes and invites are
// kept as SHA-256 digests; only node tokens, which the API hands out, are kept as
// they are. Every statement binds its values; no text is ever spliced into SQL.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

struct sqlite3;

namespace trelk::lab {

struct Identity {
  std::string provider;
  std::string subject;
  std::string display_name;
};

struct SignIn {
  std::string token;
  std::int64_t user_id = 0;
  bool is_new = false;
};

struct Node {
  std::string id;
  std::string agent;  // base URL of the node's agent, as the cloud reaches it
  std::string token;
};

enum class NicknameResult { Ok, Invalid, Taken };

class CloudStore {
 public:
  explicit CloudStore(const std::string& path);  // throws std::runtime_error
  ~CloudStore();
  CloudStore(const CloudStore&) = delete;
  CloudStore& operator=(const CloudStore&) = delete;

  // A fresh one-time code for this identity, valid for five minutes.
  std::string issue_code(const Identity& identity);
  // The identity behind an unused, unexpired code; the code is spent either way.
  std::optional<Identity> take_code(const std::string& code);

  SignIn sign_in(const Identity& identity);
  void add_invite(const std::string& code);
  bool take_invite(const std::string& code);

  std::optional<std::int64_t> user_of(const std::string& token);
  Json profile(std::int64_t user_id);
  NicknameResult set_nickname(std::int64_t user_id, const std::string& nickname);
  void logout(const std::string& token);

  void put_node(const Node& node);
  std::vector<Node> nodes();
  std::optional<Node> node(const std::string& id);

 private:
  void exec(const char* sql);
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace trelk::lab
