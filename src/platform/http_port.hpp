#pragma once
// One HTTP(S) exchange, in the terms the cloud client uses: a method, a URL, extra
// headers and an optional body in; a status and a body, or a transport failure, out.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace trelk {

struct HttpRequest {
  std::string method;  // sent as given; the caller checks it is a plain token
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // nothing: no body and no Content-Length sent
  std::uint32_t connect_timeout_ms = 6000;
  std::uint32_t total_timeout_ms = 15000;
  std::uint32_t max_redirects = 5;
  std::size_t max_response_bytes = 16u << 20;
  // A PEM file of extra certificate authorities to trust besides the system's.
  // Empty: the system's roots only. Windows ignores it (see docs/cloud.md).
  std::string extra_ca_file;
  // A server of the player's own: 64 lower-case hex digits of the SHA-256 of its
  // certificate (DER). When set, no CA or host name is checked: the connection is
  // accepted only when the leaf certificate hashes to this, and the request is
  // not sent otherwise. extra_ca_file is then unused.
  std::string pinned_sha256;
};

// The failure text of a pinned request whose server showed another certificate.
inline constexpr const char* kPinMismatch =
    "server certificate does not match the pinned fingerprint";

struct HttpResponse {
  int status = 0;
  std::string body;
};

class HttpPort {
 public:
  virtual ~HttpPort() = default;

  // Sends one request and waits for the whole answer. Any thread; calls may run at
  // once. No proxy is used and server certificates are verified. The failure text
  // describes the transport failure (no connection, time-out, TLS) and never holds
  // a header or body. Linux: libcurl, reusing one connection cache per thread
  // (pinned requests take a fresh connection each). Windows: WinHTTP.
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

}  // namespace trelk
