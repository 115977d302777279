#include <cctype>
#include <string>

#include "core/digest.hpp"
#include "platform/linux/cloud_linux.hpp"
#include "platform/linux/curl_linux.hpp"

namespace trelk {

namespace {

struct CurlSlist {
  const CurlApi& curl;
  curl_slist* list = nullptr;
  ~CurlSlist() { curl.slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl.slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// One easy handle per thread, reset between requests: curl_easy_reset keeps the
// handle's connection cache, so calls from the same pool thread reuse a live TLS
// connection to the same host.
struct ThreadHandle {
  const CurlApi& curl;
  CURL* handle = curl.easy_init();
  ~ThreadHandle() {
    if (handle) curl.easy_cleanup(handle);
  }
};

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool too_big = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > sink->limit) {
    sink->too_big = true;
    return 0;  // makes curl fail the transfer
  }
  sink->body.append(data, n);
  return n;
}

// Scheme, host (lower case) and port of a URL; empty when it does not parse.
std::string origin_of(const CurlApi& curl, const char* url) {
  CURLU* parsed = curl.url();
  if (!parsed) return {};
  std::string out;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl.url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl.url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl.url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl.url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(scheme) + "://" + host + ":" + port;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  curl.free(scheme);
  curl.free(host);
  curl.free(port);
  curl.url_cleanup(parsed);
  return out;
}

struct OriginGuard {
  const CurlApi& curl;
  CURL* handle = nullptr;
  std::string origin;
  std::string pinned_sha256;
  bool refused = false;
  bool pin_failed = false;
};

// The SHA-256 of the server's leaf certificate on this handle's connection, from
// the chain curl keeps when asked for certificate information; "" without one.
std::string leaf_sha256(const CurlApi& curl, CURL* handle) {
  curl_certinfo* info = nullptr;
  if (curl.easy_getinfo(handle, CURLINFO_CERTINFO, &info) != CURLE_OK || !info ||
      info->num_of_certs < 1) {
    return "";
  }
  for (curl_slist* field = info->certinfo[0]; field; field = field->next) {
    std::string_view line(field->data);
    if (line.starts_with("Cert:")) {
      std::string der = pem_certificate_der(line.substr(5));
      return der.empty() ? "" : sha256_hex(der);
    }
  }
  return "";
}

// Runs once the connection stands and before each request is sent, redirected
// ones included: a redirect to any other scheme, host or port is stopped before
// the caller's headers (tokens) reach it, and so is a pinned server whose
// certificate is not the pinned one.
int before_request(void* user, char*, char*, int, int) {
  auto* guard = static_cast<OriginGuard*>(user);
  char* url = nullptr;
  guard->curl.easy_getinfo(guard->handle, CURLINFO_EFFECTIVE_URL, &url);
  if (!url || origin_of(guard->curl, url) != guard->origin) {
    guard->refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  if (!guard->pinned_sha256.empty() &&
      leaf_sha256(guard->curl, guard->handle) != guard->pinned_sha256) {
    guard->pin_failed = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

bool has_header(const CurlApi& curl, const HttpRequest& r, const char* name) {
  for (const auto& [key, value] : r.headers) {
    if (key.size() != std::char_traits<char>::length(name)) continue;
    if (curl.strequal(key.c_str(), name)) return true;
  }
  return false;
}

class CurlHttp final : public HttpPort {
 public:
  Result<HttpResponse> send(const HttpRequest& r) override {
    const CurlApi* api = curl_api();
    if (!api) return Result<HttpResponse>::failure("libcurl: cannot be loaded");
    const CurlApi& curl = *api;
    thread_local ThreadHandle slot{curl};
    CURL* c = slot.handle;
    if (!c) return Result<HttpResponse>::failure("libcurl: no handle");
    curl.easy_reset(c);

    CurlSlist headers{curl};
    for (const auto& [key, value] : r.headers) headers.append(key + ": " + value);
    // A large body would otherwise wait a second for "100 Continue".
    headers.append("Expect:");

    Sink sink;
    sink.limit = r.max_response_bytes;
    curl.easy_setopt(c, CURLOPT_URL, r.url.c_str());
    curl.easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(c, CURLOPT_PROXY, "");  // also ignores *_proxy variables
    curl.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout_ms));
    curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout_ms));
    curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.max_redirects > 0 ? 1L : 0L);
    curl.easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
    const bool pinned = !r.pinned_sha256.empty();
    if (pinned) {
      // The pin replaces the CA and the host name: a server of one's own has a
      // self-signed certificate for a bare address. The certificate is checked in
      // before_request, on a connection of this request's own (a cached one, or a
      // resumed TLS session, would not show it again) that is closed afterwards.
      curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
      curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
      curl.easy_setopt(c, CURLOPT_CERTINFO, 1L);
      curl.easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
      curl.easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
      curl.easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
      curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    } else {
      curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
      curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
      curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    }
    curl.easy_setopt(c, CURLOPT_USERAGENT, "trelk/" TRELK_VERSION);
    // The system directory of roots stays in use beside an extra CA file.
    if (!pinned && !r.extra_ca_file.empty()) {
      curl.easy_setopt(c, CURLOPT_CAINFO, r.extra_ca_file.c_str());
    }
    if (r.body) {
      if (!has_header(curl, r, "Content-Type")) headers.append("Content-Type: application/json");
      curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      curl.easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
    } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
      // No body still says "Content-Length: 0", as servers expect of these methods;
      // the form content type curl would add for it is removed.
      headers.append("Content-Type:");
      curl.easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
      curl.easy_setopt(c, CURLOPT_POSTFIELDS, "");
    } else if (r.method == "HEAD") {
      curl.easy_setopt(c, CURLOPT_NOBODY, 1L);
    }
    curl.easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    OriginGuard guard{curl, c, origin_of(curl, r.url.c_str()), r.pinned_sha256};
    curl.easy_setopt(c, CURLOPT_PREREQFUNCTION, before_request);
    curl.easy_setopt(c, CURLOPT_PREREQDATA, &guard);

    CURLcode rc = curl.easy_perform(c);
    // The handle keeps pointers to this call's header list and body until reset.
    curl.easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl.easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    if (sink.too_big) return Result<HttpResponse>::failure("answer too large");
    if (guard.refused) return Result<HttpResponse>::failure("redirect to another host refused");
    if (guard.pin_failed) return Result<HttpResponse>::failure(kPinMismatch);
    if (rc != CURLE_OK) {
      return Result<HttpResponse>::failure(with_code(curl.easy_strerror(rc), rc));
    }
    long status = 0;
    curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{static_cast<int>(status), std::move(sink.body)};
  }
};

}  // namespace

std::unique_ptr<HttpPort> make_linux_http() {
  return std::make_unique<CurlHttp>();
}

}  // namespace trelk
