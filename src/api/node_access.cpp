/*
 * Keeps relay node tokens in one JSON object file, mapping a node ID (or "*" for a typed access
 * code) to a token string, and sends requests to node agents. Every writer reads the current map,
 * changes keys and rewrites the whole file through write_secret_file; readers parse it anew on
 * each call. node_token_for and node_call form the request path: the first picks the token and
 * ties own nodes to their stored agent, the second sends through CloudClient and maps statuses to
 * user-facing messages and error kinds.
 */
#include "api/node_access.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "api/own_nodes.hpp"
#include "core/paths.hpp"

namespace trelk {

namespace fs = std::filesystem;

namespace {

// An I/O failure carries the system error's text and its numeric code.
std::string io_error(const std::error_code& ec) {
  return with_code(ec.message(), static_cast<std::uint32_t>(ec.value()));
}

// The file holds secrets: it is made owner-only before anything is written into
// it, and an older file with wider rights is narrowed the same way. Windows keeps
// the folder in the user's own profile; the call only clears read-only there.
Result<Json> write_secret_file(const fs::path& folder, const Json& value) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Result<Json>::failure(io_error(ec));
  const fs::path path = folder / kNodeAccessFile;
  // Opening truncates at once, so a failure further down leaves an empty or partial file instead
  // of the old map.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Result<Json>::failure(io_error(std::error_code(errno, std::generic_category())));
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  if (ec) return Result<Json>::failure(io_error(ec));
  out << to_text(value);
  out.close();
  // close flushes; a failure there or during the write sets the stream's failbit and is reported
  // as a generic I/O error.
  if (!out) return Result<Json>::failure(io_error(std::make_error_code(std::errc::io_error)));
  // Success is JSON null, the value the command handlers pass back.
  return Json(nullptr);
}

// Trimmed as ASCII white space, which is all an access code may be surrounded by.
std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  // All-blank input becomes "", which then fails the length check.
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

bool valid_access_code(const std::string& code) {
  // 8 to 128 characters from A-Z, a-z, 0-9, "-" and "_": "abc-1234" passes, "abc 1234" and a
  // 7-character code fail.
  if (code.size() < 8 || code.size() > 128) return false;
  for (unsigned char c : code) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Json read_token_map(const fs::path& folder) {
  if (auto text = read_text_file(folder / kNodeAccessFile)) {
    // A file holding JSON that is not an object cannot keep node keys: start afresh.
    if (auto parsed = parse_json(*text); parsed && parsed->is_object()) return std::move(*parsed);
  }
  // Also used when read_text_file gives nothing.
  return Json::object();
}

}  // namespace

Result<Json> set_node_tokens(const fs::path& folder, const Json& tokens) {
  Json map = tokens;
  const std::vector<std::string> own = own_node_ids(folder);
  // Tokens that are not an object are written as given, and with no own nodes the cloud's map
  // replaces the file whole, a stored "*" code included.
  if (!own.empty() && map.is_object()) {
    const Json before = read_token_map(folder);
    for (const auto& id : own) {
      // An old own-node token overwrites any same-named key in the new map; non-string old values
      // are not carried over.
      if (auto it = before.find(id); it != before.end() && it->is_string()) map[id] = *it;
    }
  }
  return write_secret_file(folder, map);
}

Result<Json> set_own_node_token(const fs::path& folder, const std::string& node_id,
                                const std::optional<std::string>& token) {
  Json map = read_token_map(folder);
  if (token) {
    map[node_id] = *token;
  } else {
    map.erase(node_id);
  }
  return write_secret_file(folder, map);
}

Result<Json> set_node_access(const fs::path& folder, const std::string& code) {
  std::string trimmed = trim(code);
  if (!valid_access_code(trimmed)) return Result<Json>::failure(kBadAccessCode);
  Json map = read_token_map(folder);
  // Replaces any earlier code; node-specific keys stay.
  map["*"] = trimmed;
  return write_secret_file(folder, map);
}

bool has_node_access(const fs::path& folder) {
  auto text = read_text_file(folder / kNodeAccessFile);
  if (!text) return false;
  auto parsed = parse_json(*text);
  // A file that is not JSON, or holds "{}", counts as no access.
  return parsed && parsed->is_object() && !parsed->empty();
}

Result<std::string> node_token(const fs::path& folder, const std::string& node_id) {
  auto text = read_text_file(folder / kNodeAccessFile);
  // No file at all asks for a sign-in, with kind NodeRefused.
  if (!text) return Result<std::string>::failure(kNoNodeAccess, ErrorKind::NodeRefused);
  auto parsed = parse_json(*text);
  // Unparseable text gets its own corrupt-file message; JSON that is not an object falls through
  // to no access.
  if (!parsed) return Result<std::string>::failure(kNodeAccessCorrupt);
  if (parsed->is_object()) {
    // The node's own key wins over "*"; a non-string value under either key is skipped.
    for (const std::string& key : {node_id, std::string("*")}) {
      auto it = parsed->find(key);
      if (it != parsed->end() && it->is_string()) return it->get<std::string>();
    }
  }
  return Result<std::string>::failure(kNoAccessToThisNode, ErrorKind::NodeRefused);
}

Result<std::string> node_token_for(const fs::path& folder, const std::string& node_id,
                                   const std::string& agent) {
  // Any mismatch between the stored agent and the requested one refuses before a token is read.
  if (node_id.starts_with(kOwnNodePrefix) && own_node_agent(folder, node_id) != agent) {
    return Result<std::string>::failure(kUnknownOwnNode, ErrorKind::NodeRefused);
  }
  return node_token(folder, node_id);
}

Result<Json> node_call(CloudClient& cloud, const std::string& agent, std::string_view method,
                       const std::string& path, const std::string& token, const Json& body) {
  // request_json still requires agent + path to lie under a base or a pinned own agent.
  auto answer = cloud.request_json(method, agent + path, Header{"X-TK-Token", token}, body);
  if (answer) return answer;
  auto status = error_status(answer.error());
  // Status 0 with error pin_mismatch is how request_json reports a pinned agent showing another
  // certificate.
  if (status == 0 && error_code(answer.error()) == kPinMismatchError) {
    return Result<Json>::failure(kOwnNodeCertificateChanged, ErrorKind::NodeUnreachable);
  }
  // No status, or status 0: the agent was not reached.
  if (!status || *status == 0) {
    return Result<Json>::failure(kNodeNotAnswering, ErrorKind::NodeUnreachable);
  }
  // 401: the token was not accepted, shown as the sign-in message.
  if (*status == 401) return Result<Json>::failure(kNoNodeAccess, ErrorKind::NodeRefused);
  // The agent answered and said no to this client: another node will not do better
  // with the same token.
  const auto kind = *status == 403 ? ErrorKind::NodeRefused : ErrorKind::NodeUnreachable;
  // Example: 503 gives "Узел отказал (503)" as NodeUnreachable; 403 gives the same form as
  // NodeRefused.
  return Result<Json>::failure("Узел отказал (" + std::to_string(*status) + ")", kind);
}

Result<Json> node_probe(CloudClient& cloud, const fs::path& folder, const std::string& node_id,
                        const std::string& agent) {
  auto token = node_token_for(folder, node_id, agent);
  if (!token) return Result<Json>::failure_of(token);
  auto answer = node_call(cloud, agent, "GET", "/v1/probe", token.value(), Json());
  if (!answer) return answer;
  const Json& value = answer.value();
  if (value.is_object()) {
    auto it = value.find("targetMs");
    // A numeric targetMs is returned as a double; a missing or non-numeric one gives null.
    if (it != value.end() && it->is_number()) return Json(it->get<double>());
  }
  return Json(nullptr);
}

}  // namespace trelk
