#pragma once
// Browser sign-in: the start page of the cloud API is opened in the system browser,
// and a one-shot listener on 127.0.0.1 receives the redirect that carries the
// one-time code.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/clock.hpp"
#include "core/error.hpp"
#include "platform/loopback_port.hpp"
#include "platform/shell_port.hpp"

namespace trelk {

inline constexpr const char* kProviders[] = {"steam", "yandex", "discord", "google"};
inline constexpr auto kSignInDeadline = std::chrono::seconds(180);
inline constexpr auto kAcceptPoll = std::chrono::milliseconds(150);

// Letters, digits and "-_.~" kept; every other byte as "%XX" (upper case).
std::string percent_encode(std::string_view text);

// The query of a call-back ("a=1&b=2"): pieces without "=" skipped, values
// decoded ("+" is a space, "%XX" a byte, invalid UTF-8 replaced), the last of a
// repeated key kept.
std::map<std::string, std::string> parse_query(std::string_view query);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// The complete HTTP answer carrying the result page.
std::string answer_page(bool success);

inline constexpr std::string_view kRefusal = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

struct SignInDeps {
  LoopbackPort& loopback;
  ShellPort& shell;
  Clock& clock;
  std::function<std::optional<std::string>()> select_base;
  // 16 bytes from the system's cryptographic random source, or nothing.
  std::function<std::optional<std::array<std::uint8_t, 16>>()> random;
};

// The `oauth_login` command: the one-time code, or an error text. Blocks for up
// to the base race plus three minutes: run it on the pool.
Result<std::string> oauth_login(const std::string& provider, const SignInDeps& deps);

// 16 bytes from the system's random source (BCrypt/RtlGenRandom on Windows,
// getentropy on Linux), or nothing when it cannot be read.
std::optional<std::array<std::uint8_t, 16>> system_random_16();

}  // namespace trelk
