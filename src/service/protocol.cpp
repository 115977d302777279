#include "service/protocol.hpp"

#include <chrono>
#include <cstring>
#include <thread>

namespace trelk {

namespace {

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
  if (!members.is_object()) members = Json::object();
  members["ok"] = true;
  return members;
}

Json error_reply(std::string_view text) {
  return Json{{"ok", false}, {"error", std::string(text)}};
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
    if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

std::string read_request_text(PipeConnection& connection) {
  std::string text;
  char buffer[kPipeReadBuffer];
  while (text.size() < kMaxRequestBytes) {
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

std::optional<Json> service_call(PipePort& pipe, const Json& request) {
  Connected link;
  for (int attempt = 1;; ++attempt) {
    link = pipe.connect();
    if (link.status == ConnectStatus::Connected) break;
    if (link.status != ConnectStatus::Busy || attempt >= kConnectAttempts) return std::nullopt;
    std::this_thread::sleep_for(kBusyPause);
  }
  if (!link.connection->write_all(request_text(request))) return std::nullopt;

  std::string line;
  char buffer[kPipeReadBuffer];
  for (;;) {
    auto got = link.connection->read(buffer, sizeof(buffer));
    if (!got) return std::nullopt;
    if (*got == 0) break;
    const void* line_feed = std::memchr(buffer, '\n', *got);
    if (line_feed) {
      line.append(buffer, static_cast<const char*>(line_feed) - buffer);
      break;
    }
    line.append(buffer, *got);
  }
  return parse_json(line);
}

Result<Json> read_reply(const Json& reply) {
  if (reply.is_object()) {
    auto ok = reply.find("ok");
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
    auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) {
      return Result<Json>::failure(error->get<std::string>());
    }
  }
  return Result<Json>::failure(kServiceFailed);
}

}  // namespace trelk
