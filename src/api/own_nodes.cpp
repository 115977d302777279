/*
 * Parses "trelk-node:" invite codes (the prefix, then base64url JSON), checks every field, and
 * keeps each node in two places: a pin record in the own-nodes file under `folder`, keyed by
 * "own-" plus the node name, and its token through set_own_node_token. read_pins turns a missing,
 * unreadable or non-object file into an empty object, so every reader and writer starts from a
 * map, possibly empty. Adding writes the pin before the token, and removing clears the token
 * before erasing the pin. own_pin_for maps a request URL to the agent base and fingerprint that
 * the caller pins the certificate to.
 */
#include "api/own_nodes.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "api/cloud_client.hpp"
#include "api/node_access.hpp"
#include "core/base64.hpp"
#include "core/paths.hpp"

namespace trelk {

namespace fs = std::filesystem;

namespace {

bool is_alnum(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool all_of(std::string_view text, bool (*ok)(unsigned char)) {
  for (unsigned char c : text) {
    if (!ok(c)) return false;
  }
  return true;
}

// base64url without padding, as the relay prints it. The standard alphabet's "+",
// "/" and any "=" are refused: a code that carries them was not made by a relay.
std::optional<std::string> base64url_decode(std::string_view text) {
  // A length of 1 modulo 4 can never be base64, because one leftover character carries fewer than
  // 8 bits. Such text is refused here, before any mapping is done.
  if (text.empty() || text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 3);
  for (unsigned char c : text) {
    if (c == '-') {
      standard += '+';
    } else if (c == '_') {
      standard += '/';
    } else if (is_alnum(c)) {
      standard += static_cast<char>(c);
    } else {
      return std::nullopt;
    }
  }
  while (standard.size() % 4 != 0) standard += '=';
  // Padding restores the standard form before decoding. For example, 6 characters get "==" and
  // become 8, and 7 characters get "=".
  return base64_decode(standard);
}

// A ".." inside a name would make an ID that no file name or node ID may hold.
bool valid_name(std::string_view name) {
  // At most 32 characters, so an ID ("own-" plus the name) is at most 36. Only letters, digits,
  // ".", "_" and "-" are allowed.
  if (name.empty() || name.size() > 32 || name.find("..") != std::string_view::npos) return false;
  return all_of(name,
                [](unsigned char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool valid_token(std::string_view token) {
  // The token must be 16 to 256 characters long. Both base64 alphabets are accepted, plus "." and
  // "~".
  if (token.size() < 16 || token.size() > 256) return false;
  return all_of(token, [](unsigned char c) {
    return is_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' || c == '/' ||
           c == '=';
  });
}

// Upper-case hex is refused, so a stored fingerprint has only one spelling.
bool valid_sha256(std::string_view hex) {
  return hex.size() == 64 && all_of(hex, [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool valid_public_key(const std::string& key) {
  // 44 characters is exactly the padded base64 length of 32 bytes (11 groups of 4). The decoded
  // length is still checked, because 44 characters can decode to fewer bytes.
  if (key.size() != 44) return false;
  auto raw = base64_decode(key);
  return raw && raw->size() == 32;
}

bool valid_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5 ||
      !all_of(digits, [](unsigned char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // std::stoi cannot overflow here, since there are at most 5 digits. "0" and "00000" give 0 and
  // are refused, as is "65536".
  const int port = std::stoi(std::string(digits));
  return port >= 1 && port <= 65535;
}

// HOST or HOST:PORT, HOST being a name or an IPv4 address, or an IPv6 address in
// brackets. Nothing that could carry a user, a path or a second host.
bool valid_host_port(std::string_view text, bool port_required) {
  std::string_view host = text;
  std::string_view port;
  // A bracketed address needs at least one character between the brackets ("[]" is refused). After
  // "]" there may be nothing, but only when no port is required; otherwise it must be ":PORT".
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    if (!all_of(text.substr(1, close - 1), [](unsigned char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                 c == ':' || c == '.';
        })) {
      return false;
    }
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return !port_required;
    if (rest[0] != ':') return false;
    return valid_port(rest.substr(1));
  }
  // The last colon splits host from port. "node.local:8443" gives host "node.local" and port
  // "8443". "a:b:443" leaves host "a:b", which fails the character check below.
  auto colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!valid_port(port)) return false;
  } else if (port_required) {
    return false;
  }
  // Hosts are limited to 253 characters and may not begin with "." or "-". Since only letters,
  // digits, "." and "-" pass, no "@", "/" or "?" can reach a URL built from it.
  if (host.empty() || host.size() > 253 || host.starts_with('.') || host.starts_with('-')) {
    return false;
  }
  return all_of(host, [](unsigned char c) { return is_alnum(c) || c == '.' || c == '-'; });
}

// A member that is present but not a string is reported the same way as a missing one.
Result<std::string> field(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return Result<std::string>::failure(std::string("В коде узла нет поля «") + key + "»",
                                        ErrorKind::BadInput);
  }
  return it->get<std::string>();
}

Result<Invite> bad_field(const char* key) {
  return Result<Invite>::failure(std::string("Неверное поле «") + key + "» в коде узла",
                                 ErrorKind::BadInput);
}

// Text that is only white space becomes "".
std::string trim(std::string_view text) {
  const char* blanks = " \t\r\n\v\f";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// A damaged file reads as empty, so the next write_pins replaces it with only the new pins.
Json read_pins(const fs::path& folder) {
  if (auto text = read_text_file(folder / kOwnNodesFile)) {
    if (auto parsed = parse_json(*text); parsed && parsed->is_object()) return *parsed;
  }
  return Json::object();
}

// The whole file is rewritten on each call. Success yields JSON null, which remove_own_node passes
// on as its own answer.
Result<Json> write_pins(const fs::path& folder, const Json& pins) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return Result<Json>::failure(with_code(ec.message(), static_cast<std::uint32_t>(ec.value())));
  std::ofstream out(folder / kOwnNodesFile, std::ios::binary | std::ios::trunc);
  out << to_text(pins);
  out.close();
  if (!out)
    return Result<Json>::failure(with_code("own-nodes.json", static_cast<std::uint32_t>(errno)));
  return Json(nullptr);
}

std::string id_of(const std::string& name) {
  return kOwnNodePrefix + name;
}

}  // namespace

Result<Invite> parse_invite(std::string_view code) {
  using R = Result<Invite>;
  const std::string text = trim(code);
  if (!std::string_view(text).starts_with(kInvitePrefix)) {
    return R::failure(kNotAnInvite, ErrorKind::BadInput);
  }
  auto raw =
      base64url_decode(std::string_view(text).substr(std::string_view(kInvitePrefix).size()));
  std::optional<Json> parsed = raw ? parse_json(*raw) : std::nullopt;
  // A decoding failure and JSON that is not an object give the same "damaged" message.
  if (!parsed || !parsed->is_object()) return R::failure(kInviteDamaged, ErrorKind::BadInput);
  const Json& o = *parsed;

  auto v = o.find("v");
  if (v == o.end()) return R::failure("В коде узла нет поля «v»", ErrorKind::BadInput);
  // Only the integer 1 passes: 1.0 or "1" gets the version message, not the "missing" one.
  if (!v->is_number_integer() || v->get<std::int64_t>() != 1) {
    return R::failure(kInviteVersion, ErrorKind::BadInput);
  }
  Invite invite;
  const std::pair<const char*, std::string*> fields[] = {{"name", &invite.name},
                                                         {"agent", &invite.agent},
                                                         {"token", &invite.token},
                                                         {"sha256", &invite.sha256},
                                                         {"publicKey", &invite.public_key},
                                                         {"endpoint", &invite.endpoint}};
  // Fields are read in table order, and the first one missing or not a string is the error
  // returned.
  for (const auto& [key, out] : fields) {
    auto value = field(o, key);
    if (!value) return R::failure_of(value);
    *out = value.value();
  }

  if (!valid_name(invite.name)) return bad_field("name");
  if (!invite.agent.starts_with("https://"))
    return R::failure(kInviteAgentNotHttps, ErrorKind::BadInput);
  if (invite.agent.ends_with('/') ||
      !valid_host_port(std::string_view(invite.agent).substr(8), false)) {
    return bad_field("agent");
  }
  if (!valid_token(invite.token)) return bad_field("token");
  if (!valid_sha256(invite.sha256)) return bad_field("sha256");
  if (!valid_public_key(invite.public_key)) return bad_field("publicKey");
  // The endpoint, unlike the agent, must carry a port.
  if (!valid_host_port(invite.endpoint, true)) return bad_field("endpoint");
  return invite;
}

Json own_node_record(const Invite& invite) {
  // The token is left out, so the record can go to the page.
  return Json{{"agent", invite.agent}, {"endpoint", invite.endpoint},    {"id", id_of(invite.name)},
              {"name", invite.name},   {"publicKey", invite.public_key}, {"sha256", invite.sha256}};
}

Result<Json> add_own_node(const fs::path& folder, std::string_view code) {
  auto invite = parse_invite(code);
  if (!invite) return Result<Json>::failure_of(invite);
  const Invite& node = invite.value();
  Json record = own_node_record(node);
  Json pins = read_pins(folder);
  // An existing pin under the same ID is overwritten, which is how a re-add replaces it.
  pins[id_of(node.name)] = record;
  // The pin first: a token without its pin would never be sent anywhere (the
  // agent lies under no cloud base), a pin without its token only refuses.
  if (auto wrote = write_pins(folder, pins); !wrote) return wrote;
  if (auto stored = set_own_node_token(folder, id_of(node.name), node.token); !stored)
    return stored;
  return record;
}

Result<Json> remove_own_node(const fs::path& folder, const std::string& node_id) {
  Json pins = read_pins(folder);
  // An ID without the "own-" prefix is refused even if the file holds it, so cloud node IDs cannot
  // be removed here.
  if (!node_id.starts_with(kOwnNodePrefix) || !pins.contains(node_id)) {
    return Result<Json>::failure(kUnknownOwnNode, ErrorKind::BadInput);
  }
  // If clearing the token fails, the pin is still stored, so the same call can be repeated.
  if (auto cleared = set_own_node_token(folder, node_id, std::nullopt); !cleared) return cleared;
  pins.erase(node_id);
  return write_pins(folder, pins);
}

Json own_node_records(const fs::path& folder) {
  Json out = Json::array();
  const Json pins = read_pins(folder);
  for (const auto& [id, record] : pins.items()) {
    // Entries that are not objects are skipped.
    if (record.is_object()) out.push_back(record);
  }
  return out;
}

// The first record whose agent is a base of `url` (as url_under_base decides) wins. Records
// lacking a string agent or sha256 are passed over.
std::optional<PinnedAgent> own_pin_for(const fs::path& folder, const std::string& url) {
  const Json pins = read_pins(folder);
  for (const auto& [id, record] : pins.items()) {
    if (!record.is_object()) continue;
    auto agent = record.find("agent");
    auto sha = record.find("sha256");
    if (agent == record.end() || sha == record.end() || !agent->is_string() || !sha->is_string()) {
      continue;
    }
    const std::string base = agent->get<std::string>();
    // A fingerprint of the wrong form matches no certificate: the call fails.
    if (url_under_base(url, base)) return PinnedAgent{base, sha->get<std::string>()};
  }
  return std::nullopt;
}

std::optional<std::string> own_node_agent(const fs::path& folder, const std::string& node_id) {
  const Json pins = read_pins(folder);
  auto record = pins.find(node_id);
  if (record == pins.end() || !record->is_object()) return std::nullopt;
  auto agent = record->find("agent");
  if (agent == record->end() || !agent->is_string()) return std::nullopt;
  return agent->get<std::string>();
}

std::vector<std::string> own_node_ids(const fs::path& folder) {
  std::vector<std::string> ids;
  const Json pins = read_pins(folder);
  // Every key is listed, including entries whose record is not an object, which own_node_records
  // would skip.
  for (const auto& [id, record] : pins.items()) ids.push_back(id);
  return ids;
}

}  // namespace trelk
