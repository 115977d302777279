/*
 * Runs the browser sign-in: oauth_login listens on a loopback port, opens the chosen base's
 * /v1/auth/<provider>/start page with a redirect to that port and a random state of 32 hex digits,
 * then polls for the callback until kSignInDeadline. The callback's query is split by parse_query
 * and decoded by decode_value, whose output is forced into valid UTF-8; the code is returned only
 * when the state matches. The browser gets a small HTML page from answer_page either way, and
 * failures take api_error_json's compact form.
 */
#include "api/oauth.hpp"

#include <algorithm>
#include <random>

#include "api/cloud_client.hpp"

namespace trelk {

namespace {

// Upper-case digits for percent_encode's %XX escapes.
constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a non-hex digit, which makes decode_value keep the "%" as it is.
  return -1;
}

std::string decode_value(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Form encoding: "+" stands for a space.
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // Example: "a%41b" gives "aAb"; "%4" at the end or "%zz" stay literal.
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Decoded bytes need not be UTF-8; invalid sequences become U+FFFD.
  return valid_utf8(bytes);
}

Result<std::string> failed(int status, const std::string& error) {
  Json body{{"error", error}};
  // The error travels in the body so api_error_json takes it up; the message stays empty.
  return Result<std::string>::failure(api_error_json(status, &body));
}

constexpr std::string_view kPage =
    "<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>trelk</title>"
    "</head><body style=\"margin:0;min-height:100vh;display:flex;flex-direction:column;"
    "align-items:center;justify-content:center;background:#0a0a0a;color:#f5f5f5;"
    "font:16px system-ui,sans-serif\"><div style=\"font-size:22px;font-weight:800\">trelk</div>"
    "<p style=\"color:#a1a1a1\">{msg}</p></body></html>";

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::string valid_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // Length from the lead byte: 110xxxxx gives 2, 1110xxxx 3, 11110xxx 4; continuation bytes and
    // 0xF8 and above give 0, which is invalid.
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    // A sequence cut off by the end of the input is invalid.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (ok && len > 1) {
      // Overlong forms, surrogates and code points above U+10FFFF are invalid too.
      std::uint32_t cp = b & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only one byte is replaced before scanning resumes, so each continuation byte of a broken
      // sequence is replaced on its own as well.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  // Pieces without "=" are dropped, a repeated key keeps its last value, and keys are not decoded.
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      out[std::string(piece.substr(0, eq))] = decode_value(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string answer_page(bool success) {
  std::string page(kPage);
  std::string_view message = success ? "Готово! Можно вернуться в trelk."
                                     : "Вход не выполнен. Вернитесь в trelk и попробуйте ещё раз.";
  // "{msg}" is 5 characters long.
  page.replace(page.find("{msg}"), 5, message);
  // A complete raw HTTP response, written straight to the loopback connection; Content-Length
  // counts the page's bytes, not its characters.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

std::optional<std::array<std::uint8_t, 16>> system_random_16() {
  try {
#ifdef _WIN32
    // An unsupported token or a device failure throws, which the catch turns into nothing.
    std::random_device device("rand_s");
#else
    std::random_device device("getentropy");
#endif
    std::array<std::uint8_t, 16> out{};
    // Four 32-bit draws, each spread little-endian over 4 bytes, fill the 16 bytes.
    for (std::size_t i = 0; i < out.size(); i += 4) {
      std::uint32_t word = device();
      for (std::size_t k = 0; k < 4; ++k) out[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return out;
  } catch (...) {
    return std::nullopt;
  }
}

Result<std::string> oauth_login(const std::string& provider, const SignInDeps& deps) {
  // An unknown provider is refused before anything listens or opens.
  if (std::find(std::begin(kProviders), std::end(kProviders), provider) == std::end(kProviders)) {
    return failed(400, "network");
  }
  auto listening = deps.loopback.listen_loopback();
  if (!listening) return failed(0, "network");
  std::unique_ptr<LoopbackListener> listener = std::move(listening).value();

  auto random = deps.random();
  if (!random) return failed(0, "network");
  std::string state;
  // 16 random bytes become 32 lower-case hex digits.
  for (std::uint8_t b : *random) state += {"0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 15]};
  const std::string redirect = "http://127.0.0.1:" + std::to_string(listener->port()) + "/cb";

  auto base = deps.select_base();
  if (!base) return failed(0, "network");
  deps.shell.open_url(*base + "/v1/auth/" + provider +
                      "/start?redirect=" + percent_encode(redirect) + "&state=" + state);

  const auto deadline = deps.clock.now() + kSignInDeadline;
  while (true) {
    // Checked only between attempts, so a connection being read can run past the deadline.
    if (deps.clock.now() >= deadline) return failed(408, "auth_canceled");
    auto connection = listener->try_accept();
    if (!connection) {
      deps.clock.sleep_for(kAcceptPoll);
      continue;
    }
    // A failed read gives "", whose empty path is then refused.
    std::string request = valid_utf8(connection->read_once(4096, 5000).value_or(""));
    std::string_view first_line = std::string_view(request).substr(0, request.find('\n'));
    // The second word of the request line is the path; the method is not looked at.
    std::string path;
    {
      std::size_t pos = 0;
      auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
      };
      // Example: "GET /cb?state=ab&code=x HTTP/1.1" gives path "/cb?state=ab&code=x".
      for (int word = 0; word < 2; ++word) {
        while (pos < first_line.size() && blank(first_line[pos])) ++pos;
        std::size_t end = pos;
        while (end < first_line.size() && !blank(first_line[end])) ++end;
        if (word == 1) path = std::string(first_line.substr(pos, end - pos));
        pos = end;
      }
    }
    // Any other request gets kRefusal and the wait goes on.
    if (!path.starts_with("/cb?")) {
      connection->write_all(kRefusal);
      continue;
    }
    // substr(4) skips "/cb?".
    auto query = parse_query(std::string_view(path).substr(4));
    auto state_it = query.find("state");
    auto code_it = query.find("code");
    bool state_ok = state_it != query.end() && state_it->second == state;
    bool success = state_ok && code_it != query.end();
    connection->write_all(answer_page(success));
    // Connection and listener close after the first callback whatever its outcome, so later visits
    // find nothing listening.
    connection.reset();
    listener.reset();
    if (success) return code_it->second;
    // With a matching state the provider's error value, if any, is passed on; a wrong or missing
    // state only gives auth_failed.
    if (state_ok) {
      auto error_it = query.find("error");
      return failed(400, error_it != query.end() ? error_it->second : "auth_failed");
    }
    return failed(400, "auth_failed");
  }
}

}  // namespace trelk
