#pragma once
// JSON as the program reads and writes it.
//
// Writers: `Json` keeps object members in a std::map, so every object the program
// writes comes out with its member names in ascending byte order.
// Readers: records are read strictly. A repeated member name anywhere in the text,
// a missing required member or a member of the wrong type makes the record
// unreadable; members the reader does not ask for are ignored.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace trelk {

using Json = nlohmann::json;

// Parses one JSON text. Returns nothing for malformed text and for any object that
// names a member twice.
std::optional<Json> parse_json(std::string_view text);

// A message that carries records: the text parses even when a name repeats (the
// last one is kept), so that each record can be refused on its own. `repeated`
// gets the top-level member names that are repeated themselves or whose value
// holds a repeated name anywhere inside. Nothing only for text that is not JSON.
struct ParsedMessage {
  Json value;
  std::set<std::string> repeated;
};
std::optional<ParsedMessage> parse_message(std::string_view text);

// Compact text of a value. Invalid UTF-8 in strings is replaced rather than thrown.
std::string to_text(const Json& value);

// The JSON type name used in reader errors ("string", "boolean", ...).
std::string json_type_name(const Json& value);

// Reads typed members of one object. The first failure is remembered and every
// later read returns a default value, so a record is decoded in one straight pass
// and checked once with ok():
//
//   FieldReader r(json);
//   Frozen f{.pid = r.u32("pid"), .name = r.str("name")};
//   if (!r.ok()) return std::nullopt;
class FieldReader {
 public:
  explicit FieldReader(const Json& object);

  std::string str(const char* key);
  std::optional<std::string> str_or_null(const char* key);  // absent or null -> nullopt
  bool boolean(const char* key);
  std::uint32_t u32(const char* key);
  std::uint64_t u64(const char* key);
  std::int64_t i64(const char* key);
  double number(const char* key);
  std::vector<std::string> strings(const char* key);
  const Json& object(const char* key);
  const Json& array(const char* key);
  const Json& any(const char* key);  // present, any type (null included)

  bool ok() const { return error_.empty(); }
  // "member `pid`: expected unsigned 32-bit integer, got string"
  const std::string& error() const { return error_; }

 private:
  const Json* find(const char* key);
  void fail(const char* key, std::string_view why);
  const Json& object_;
  std::string error_;
};

}  // namespace trelk
