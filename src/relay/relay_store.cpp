/*
 * Keeps invites and peers in a SQLite file that the CLI and the running relay open together. The
 * constructor opens or creates the file, sets WAL mode and a busy timeout, and creates both
 * tables. Each public method takes the mutex, prepares one Statement, binds its parameters and
 * steps it, so calls from different threads of one process run one at a time. Peer keys are stored
 * as base64 text and decoded again by peers(); the allowed set and the extra data are stored as
 * JSON text.
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include "relay/relay_store.hpp"

#include <stdexcept>

#include "core/base64.hpp"
#include "wg/addressing.hpp"

namespace trelk::relay {
namespace {

// Finalises a statement however the call leaves.
struct Statement {
  // Stays null if preparing fails; sqlite3_finalize accepts a null statement, so the destructor
  // needs no check.
  sqlite3_stmt* stmt = nullptr;
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
  ~Statement() { sqlite3_finalize(stmt); }
  void text(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so the string need not outlive
    // the step.
    sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  std::string column(int index) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    // A NULL column comes back as an empty string.
    return p ? p : "";
  }
};

std::string key_text(const PeerKey& key) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

}  // namespace

RelayStore::RelayStore(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // sqlite3_open_v2 can return a handle even when it fails, so the message is read from that
    // handle and the handle is closed before throwing.
    std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + path + ": " + why);
  }
  sqlite3_busy_timeout(db_, 5000);  // the CLI and the running relay share the file
  // WAL lets readers proceed while another connection writes, and synchronous=FULL syncs each
  // commit. host is UNIQUE so no two peers share an address, and token_sha256 is UNIQUE so a
  // digest names at most one invite.
  std::string why = exec(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
      "CREATE TABLE IF NOT EXISTS invites(name TEXT PRIMARY KEY, token_sha256 TEXT NOT NULL "
      "UNIQUE, created INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS peers(public_key TEXT PRIMARY KEY, host INTEGER NOT NULL "
      "UNIQUE, owner TEXT NOT NULL, allowed TEXT NOT NULL, data TEXT NOT NULL);");
  if (!why.empty()) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot set up " + path + ": " + why);
  }
}

RelayStore::~RelayStore() {
  sqlite3_close(db_);
}

std::string RelayStore::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return "";
  std::string why = error ? error : "sqlite error";
  sqlite3_free(error);
  return why;
}

std::string RelayStore::put_invite(const Invite& invite) {
  std::lock_guard lock(mutex_);
  Statement s(db_,
              "INSERT INTO invites(name, token_sha256, created) VALUES(?1, ?2, ?3) "
              "ON CONFLICT(name) DO UPDATE SET token_sha256 = ?2, created = ?3");
  s.text(1, invite.name);
  s.text(2, invite.token_sha256);
  sqlite3_bind_int64(s.stmt, 3, invite.created);
  return sqlite3_step(s.stmt) == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
}

std::optional<int> RelayStore::revoke(const std::string& name) {
  std::lock_guard lock(mutex_);
  // BEGIN IMMEDIATE takes the write lock up front, so both deletes commit or roll back together.
  if (!exec("BEGIN IMMEDIATE").empty()) return std::nullopt;
  Statement drop_invite(db_, "DELETE FROM invites WHERE name = ?1");
  drop_invite.text(1, name);
  bool ok = sqlite3_step(drop_invite.stmt) == SQLITE_DONE;
  int invites_gone = sqlite3_changes(db_);
  Statement drop_peers(db_, "DELETE FROM peers WHERE owner = ?1");
  drop_peers.text(1, name);
  ok = ok && sqlite3_step(drop_peers.stmt) == SQLITE_DONE;
  int peers_gone = sqlite3_changes(db_);
  // With no invite of that name, the transaction is rolled back, so peers whose owner matches an
  // absent invite are left in place. Example: revoking an invite that registered two peers deletes
  // three rows and returns 2.
  if (!ok || invites_gone == 0) {
    exec("ROLLBACK");
    return std::nullopt;
  }
  if (!exec("COMMIT").empty()) return std::nullopt;
  return peers_gone;
}

std::vector<Invite> RelayStore::invites() {
  std::lock_guard lock(mutex_);
  std::vector<Invite> out;
  Statement s(db_, "SELECT name, token_sha256, created FROM invites ORDER BY name");
  while (sqlite3_step(s.stmt) == SQLITE_ROW) {
    out.push_back({s.column(0), s.column(1), sqlite3_column_int64(s.stmt, 2)});
  }
  return out;
}

std::optional<std::string> RelayStore::invite_of(const std::string& token_sha256) {
  std::lock_guard lock(mutex_);
  Statement s(db_, "SELECT name FROM invites WHERE token_sha256 = ?1");
  s.text(1, token_sha256);
  if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
  return s.column(0);
}

std::string RelayStore::put_peer(const PeerKey& key, const PeerRecord& record) {
  std::lock_guard lock(mutex_);
  // OR REPLACE deletes any row that conflicts on public_key or on the UNIQUE host, so a new key
  // given an existing host displaces that older peer's row.
  Statement s(db_,
              "INSERT OR REPLACE INTO peers(public_key, host, owner, allowed, data) "
              "VALUES(?1, ?2, ?3, ?4, ?5)");
  s.text(1, key_text(key));
  sqlite3_bind_int(s.stmt, 2, record.host);
  s.text(3, record.owner);
  s.text(4, to_text(Json(record.allowed)));
  s.text(5, to_text(record.data));
  return sqlite3_step(s.stmt) == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
}

std::map<PeerKey, PeerRecord> RelayStore::peers() {
  std::lock_guard lock(mutex_);
  std::map<PeerKey, PeerRecord> out;
  Statement s(db_, "SELECT public_key, host, owner, allowed, data FROM peers");
  while (sqlite3_step(s.stmt) == SQLITE_ROW) {
    auto key = decode_key(s.column(0));
    auto allowed = parse_json(s.column(3));
    auto data = parse_json(s.column(4));
    // A row whose key does not decode is skipped; bad allowed or data JSON gives an empty set or
    // the default data instead of failing the read.
    if (!key) continue;
    PeerRecord record;
    record.host = sqlite3_column_int(s.stmt, 1);
    record.owner = s.column(2);
    if (allowed && allowed->is_array()) {
      for (const Json& ip : *allowed) {
        if (ip.is_string()) record.allowed.insert(ip.get<std::string>());
      }
    }
    if (data && data->is_object()) record.data = *data;
    out[PeerKey(key->begin(), key->end())] = std::move(record);
  }
  return out;
}

}  // namespace trelk::relay
