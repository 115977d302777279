/*
 * Frames service messages and runs the client side of one exchange. The writers produce compact
 * JSON and a line feed, while read_request_text and exchange read up to the first line feed.
 * service_call wraps the connect, a deadline set per operation, busy retries and parsing, and
 * read_reply turns a parsed reply back into a Result. One attempt counter covers both a busy pipe
 * and a busy reply.
 */
#include "service/protocol.hpp"

#include <chrono>
#include <cstring>
#include <thread>

namespace trelk {

namespace {

// Counts the first try. With 40 ms between tries, a pipe that stays busy gives up after about 80
// ms of pauses.
constexpr int kConnectAttempts = 3;
constexpr auto kBusyPause = std::chrono::milliseconds(40);

}  // namespace

const std::vector<std::string>& service_op_names() {
  static const std::vector<std::string> names = {
      "ping",     "tunnel_up", "tunnel_add",  "tunnel_down",   "tunnel_stats", "learn",
      "counters", "nic_tune",  "nic_restore", "purge_standby", "stop_updates", "start_services"};
  return names;
}

std::string request_text(const Json& request) {
  return to_text(request) + "\n";
}

std::string reply_text(const Json& reply) {
  return to_text(reply) + "\n";
}

Json ok_reply(Json members) {
  // A non-object becomes {} first so that ["ok"] can be set. An "ok" member already in the result
  // is overwritten with true.
  if (!members.is_object()) members = Json::object();
  members["ok"] = true;
  return members;
}

Json error_reply(std::string_view text, ErrorKind kind) {
  Json reply{{"ok", false}, {"error", std::string(text)}};
  // Other is the default and leaves "kind" out, so such a reply has exactly two members.
  if (kind != ErrorKind::Other) reply["kind"] = std::string(kind_name(kind));
  return reply;
}

std::chrono::milliseconds reply_limit(std::string_view op) {
  using std::chrono::seconds;
  static const std::pair<std::string_view, std::chrono::milliseconds> limits[] = {
      {"ping", seconds(5)},          {"tunnel_up", seconds(60)},
      {"tunnel_down", seconds(30)},  {"nic_tune", seconds(60)},
      {"nic_restore", seconds(60)},  {"purge_standby", seconds(60)},
      {"stop_updates", seconds(60)}, {"start_services", seconds(60)},
  };
  for (const auto& [name, limit] : limits) {
    if (name == op) return limit;
  }
  // Linear search over eight entries. An unknown name, or the empty one service_call uses when
  // "op" is missing, falls through to 15 s.
  return seconds(15);  // stats, learn, additions, counters
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    // The lead byte fixes how many continuation bytes follow and the smallest code point that
    // length may carry. A stray continuation byte (10xxxxxx), or F8 and above, is refused.
    if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The extra bytes must all lie after i: with n - i = 2 and extra = 2, a three-byte sequence is
    // cut short and refused.
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values past U+10FFFF and surrogates. C0 80 gives cp 0, below min
    // 0x80; ED A0 80 gives 0xD800; F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string read_request_text(PipeConnection& connection) {
  std::string text;
  char buffer[kPipeReadBuffer];
  while (text.size() < kMaxRequestBytes) {
    // Never asks for more than is left, so the text stops at exactly 65,536 bytes; a longer line
    // is cut there, not rejected.
    std::size_t want = std::min(sizeof(buffer), kMaxRequestBytes - text.size());
    auto got = connection.read(buffer, want);
    if (!got || *got == 0) break;
    const void* line_feed = std::memchr(buffer, '\n', *got);
    if (line_feed) {
      text.append(buffer, static_cast<const char*>(line_feed) - buffer + 1);
      break;
    }
    text.append(buffer, *got);
  }
  if (!is_valid_utf8(text)) text.clear();
  return text;
}

std::vector<std::string> request_strings(const Json& request, const char* key) {
  std::vector<std::string> out;
  auto it = request.find(key);
  if (it == request.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

namespace {

enum class Exchange { Replied, Unreachable, Silent };

// One connection's exchange: the reply line, or why there is none.
Exchange exchange(PipeConnection& connection, const Json& request, std::string& line) {
  // A service that turns a client away answers and closes without reading: the
  // write may fail while its reply is already there to read.
  const bool sent = connection.write_all(request_text(request));
  char buffer[kPipeReadBuffer];
  for (;;) {
    auto got = connection.read(buffer, sizeof(buffer));
    // Only a failed write with nothing to read counts as no service. A failed write followed by a
    // readable turn-away reply still ends as Replied.
    if (!sent && (!got || *got == 0)) return Exchange::Unreachable;
    // The request went out: whatever stops the reply now, the service may be
    // working on it, so the caller must not run it again itself.
    if (!got) return Exchange::Silent;
    if (*got == 0) break;
    const void* line_feed = std::memchr(buffer, '\n', *got);
    if (line_feed) {
      // The line feed is not kept, unlike in read_request_text. End of stream before any byte
      // leaves line empty.
      line.append(buffer, static_cast<const char*>(line_feed) - buffer);
      break;
    }
    line.append(buffer, *got);
  }
  return Exchange::Replied;
}

bool is_busy_reply(const Json& reply) {
  auto error = reply.find("error");
  return reply.is_object() && error != reply.end() && error->is_string() &&
         error->get_ref<const std::string&>() == kServiceBusy;
}

}  // namespace

std::optional<Json> service_call(PipePort& pipe, const Json& request) {
  std::string op;
  if (auto it = request.find("op"); it != request.end() && it->is_string()) op = *it;
  const auto limit = reply_limit(op);
  for (int attempt = 1;; ++attempt) {
    Connected link = pipe.connect();
    // A full backlog counts as no service, as it always has: nothing took the
    // request. A "busy" reply comes from a live service serving others.
    if (link.status != ConnectStatus::Connected) {
      // Any other status that is not Connected ends the call at once; Busy is retried until the
      // third attempt.
      if (link.status != ConnectStatus::Busy || attempt >= kConnectAttempts) return std::nullopt;
      std::this_thread::sleep_for(kBusyPause);
      continue;
    }
    // One deadline covers both the write and the read of this exchange.
    link.connection->set_deadline(std::chrono::steady_clock::now() + limit);
    std::string line;
    switch (exchange(*link.connection, request, line)) {
      case Exchange::Unreachable:
        return std::nullopt;
      case Exchange::Silent:
        return error_reply(kServiceSilent, ErrorKind::ServiceUnresponsive);
      case Exchange::Replied:
        break;
    }
    // The end of the stream with nothing before it: the service went away.
    if (line.empty()) return std::nullopt;
    auto reply = parse_json(line);
    // A reply that is not JSON returns nothing. Any parsed reply other than "busy" is returned as
    // it is, error replies included.
    if (!reply || !is_busy_reply(*reply)) return reply;
    if (attempt >= kConnectAttempts) return error_reply(kServiceStaysBusy, ErrorKind::Busy);
    std::this_thread::sleep_for(kBusyPause);
  }
}

Result<Json> read_reply(const Json& reply) {
  if (reply.is_object()) {
    auto ok = reply.find("ok");
    // Only the JSON boolean true counts: "ok": 1 or "ok": "true" falls through to reading the
    // error.
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) {
      auto kind = reply.find("kind");
      return Result<Json>::failure(error->get<std::string>(),
                                   kind != reply.end() && kind->is_string()
                                       ? kind_from_name(kind->get_ref<const std::string&>())
                                       : ErrorKind::Other);
    }
  }
  return Result<Json>::failure(kServiceFailed);
}

}  // namespace trelk
