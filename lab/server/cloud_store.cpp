#include "cloud_store.hpp"

#include <sqlite3.h>

#include <ctime>
#include <stdexcept>

#include "lab_util.hpp"

namespace trelk::lab {

namespace {

// One prepared statement; binds by position and steps through rows.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement& bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  bool row() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(sqlite3_errstr(rc));
  }
  // False when a constraint refused the change.
  bool run() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return true;
    if (rc == SQLITE_CONSTRAINT) return false;
    throw std::runtime_error(sqlite3_errstr(rc));
  }
  std::string text(int i) {
    auto p = sqlite3_column_text(stmt_, i);
    return p ? reinterpret_cast<const char*>(p) : "";
  }
  std::int64_t integer(int i) { return sqlite3_column_int64(stmt_, i); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

std::string iso_time(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

constexpr std::int64_t kCodeLifetime = 300;

}  // namespace

CloudStore::CloudStore(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error(why);
  }
  sqlite3_busy_timeout(db_, 2000);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA foreign_keys=ON");
  exec(
      "CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, nickname TEXT NOT NULL UNIQUE "
      "COLLATE NOCASE, created_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS identities(provider TEXT NOT NULL, subject TEXT NOT NULL, "
      "display_name TEXT NOT NULL, user_id INTEGER NOT NULL REFERENCES users(id), linked_at "
      "INTEGER NOT NULL, PRIMARY KEY(provider, subject));"
      "CREATE TABLE IF NOT EXISTS sessions(token_hash TEXT PRIMARY KEY, user_id INTEGER NOT NULL "
      "REFERENCES users(id), created_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS codes(code_hash TEXT PRIMARY KEY, provider TEXT NOT NULL, "
      "subject TEXT NOT NULL, display_name TEXT NOT NULL, expires_at INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS invites(code_hash TEXT PRIMARY KEY);"
      "CREATE TABLE IF NOT EXISTS nodes(id TEXT PRIMARY KEY, agent TEXT NOT NULL, token TEXT NOT "
      "NULL);");
}

CloudStore::~CloudStore() {
  sqlite3_close(db_);
}

void CloudStore::exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string why = error ? error : "sqlite error";
    sqlite3_free(error);
    throw std::runtime_error(why);
  }
}

std::string CloudStore::issue_code(const Identity& identity) {
  std::lock_guard lock(mutex_);
  std::string code = random_hex(16);
  Statement(db_,
            "INSERT INTO codes(code_hash, provider, subject, display_name, expires_at) "
            "VALUES(?,?,?,?,?)")
      .bind(1, sha256_hex(code))
      .bind(2, identity.provider)
      .bind(3, identity.subject)
      .bind(4, identity.display_name)
      .bind(5, now_seconds() + kCodeLifetime)
      .run();
  return code;
}

std::optional<Identity> CloudStore::take_code(const std::string& code) {
  std::lock_guard lock(mutex_);
  std::string hash = sha256_hex(code);
  Statement find(db_,
                 "SELECT provider, subject, display_name, expires_at FROM codes "
                 "WHERE code_hash = ?");
  find.bind(1, hash);
  if (!find.row()) return std::nullopt;
  Identity identity{find.text(0), find.text(1), find.text(2)};
  bool fresh = find.integer(3) >= now_seconds();
  Statement(db_, "DELETE FROM codes WHERE code_hash = ?").bind(1, hash).run();
  if (!fresh) return std::nullopt;
  return identity;
}

SignIn CloudStore::sign_in(const Identity& identity) {
  std::lock_guard lock(mutex_);
  SignIn out;
  Statement find(db_, "SELECT user_id FROM identities WHERE provider = ? AND subject = ?");
  find.bind(1, identity.provider).bind(2, identity.subject);
  if (find.row()) {
    out.user_id = find.integer(0);
  } else {
    std::int64_t now = now_seconds();
    // A placeholder name the player changes later; the random part keeps it unique.
    while (!Statement(db_, "INSERT INTO users(nickname, created_at) VALUES(?, ?)")
                .bind(1, "player_" + random_hex(3))
                .bind(2, now)
                .run()) {
    }
    out.user_id = sqlite3_last_insert_rowid(db_);
    Statement(db_,
              "INSERT INTO identities(provider, subject, display_name, user_id, linked_at) "
              "VALUES(?,?,?,?,?)")
        .bind(1, identity.provider)
        .bind(2, identity.subject)
        .bind(3, identity.display_name)
        .bind(4, out.user_id)
        .bind(5, now)
        .run();
    out.is_new = true;
  }
  out.token = random_hex(32);
  Statement(db_, "INSERT INTO sessions(token_hash, user_id, created_at) VALUES(?,?,?)")
      .bind(1, sha256_hex(out.token))
      .bind(2, out.user_id)
      .bind(3, now_seconds())
      .run();
  return out;
}

void CloudStore::add_invite(const std::string& code) {
  std::lock_guard lock(mutex_);
  Statement(db_, "INSERT OR IGNORE INTO invites(code_hash) VALUES(?)")
      .bind(1, sha256_hex(code))
      .run();
}

bool CloudStore::take_invite(const std::string& code) {
  std::lock_guard lock(mutex_);
  Statement(db_, "DELETE FROM invites WHERE code_hash = ?").bind(1, sha256_hex(code)).run();
  return sqlite3_changes(db_) == 1;
}

std::optional<std::int64_t> CloudStore::user_of(const std::string& token) {
  std::lock_guard lock(mutex_);
  Statement find(db_, "SELECT user_id FROM sessions WHERE token_hash = ?");
  find.bind(1, sha256_hex(token));
  if (!find.row()) return std::nullopt;
  return find.integer(0);
}

Json CloudStore::profile(std::int64_t user_id) {
  std::lock_guard lock(mutex_);
  Statement user(db_, "SELECT nickname, created_at FROM users WHERE id = ?");
  user.bind(1, user_id);
  if (!user.row()) return nullptr;
  Json accounts = Json::array();
  Statement ids(db_,
                "SELECT provider, display_name, linked_at FROM identities WHERE user_id = ? "
                "ORDER BY linked_at, provider");
  ids.bind(1, user_id);
  while (ids.row()) {
    accounts.push_back({{"provider", ids.text(0)},
                        {"displayName", ids.text(1)},
                        {"linkedAt", iso_time(ids.integer(2))}});
  }
  return Json{{"id", std::to_string(user_id)},
              {"nickname", user.text(0)},
              {"createdAt", iso_time(user.integer(1))},
              {"accounts", accounts}};
}

NicknameResult CloudStore::set_nickname(std::int64_t user_id, const std::string& nickname) {
  if (nickname.size() < 3 || nickname.size() > 16) return NicknameResult::Invalid;
  for (unsigned char c : nickname) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return NicknameResult::Invalid;
  }
  std::lock_guard lock(mutex_);
  bool ok = Statement(db_, "UPDATE users SET nickname = ? WHERE id = ?")
                .bind(1, nickname)
                .bind(2, user_id)
                .run();
  return ok ? NicknameResult::Ok : NicknameResult::Taken;
}

void CloudStore::logout(const std::string& token) {
  std::lock_guard lock(mutex_);
  Statement(db_, "DELETE FROM sessions WHERE token_hash = ?").bind(1, sha256_hex(token)).run();
}

void CloudStore::put_node(const Node& node) {
  std::lock_guard lock(mutex_);
  Statement(db_, "INSERT OR REPLACE INTO nodes(id, agent, token) VALUES(?,?,?)")
      .bind(1, node.id)
      .bind(2, node.agent)
      .bind(3, node.token)
      .run();
}

std::vector<Node> CloudStore::nodes() {
  std::lock_guard lock(mutex_);
  std::vector<Node> out;
  Statement all(db_, "SELECT id, agent, token FROM nodes ORDER BY id");
  while (all.row()) out.push_back({all.text(0), all.text(1), all.text(2)});
  return out;
}

std::optional<Node> CloudStore::node(const std::string& id) {
  std::lock_guard lock(mutex_);
  Statement find(db_, "SELECT id, agent, token FROM nodes WHERE id = ?");
  find.bind(1, id);
  if (!find.row()) return std::nullopt;
  return Node{find.text(0), find.text(1), find.text(2)};
}

}  // namespace trelk::lab
