#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <chrono>
#include <string>
#include <utility>

#include "core/digest.hpp"
#include "platform/win32/cloud_win32.hpp"
#include "platform/win32/wide_win32.hpp"
#include "platform/win32/winhttp_win32.hpp"

namespace trelk {

namespace {

Result<HttpResponse> failure(const char* step) {
  return Result<HttpResponse>::failure(message_of({step, GetLastError()}));
}

// Scheme, host (lower case) and port of an absolute URL; empty when it does not
// parse.
std::wstring origin_of(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = parts.dwHostNameLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return {};
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  CharLowerBuffW(host.data(), static_cast<DWORD>(host.size()));
  return std::to_wstring(parts.nScheme) + L"://" + host + L":" + std::to_wstring(parts.nPort);
}

// A Location header against the URL it came from: absolute, scheme-relative,
// absolute path or a path relative to the current one.
std::wstring resolve(const std::wstring& base, const std::wstring& location) {
  if (location.find(L"://") != std::wstring::npos) return location;
  const std::size_t scheme_end = base.find(L"://");
  if (scheme_end == std::wstring::npos) return {};
  if (location.rfind(L"//", 0) == 0) return base.substr(0, scheme_end + 1) + location;
  const std::size_t path_start = base.find(L'/', scheme_end + 3);
  const std::wstring root = base.substr(0, path_start);
  if (location.rfind(L"/", 0) == 0) return root + location;
  if (path_start == std::wstring::npos) return root + L"/" + location;
  std::wstring path = base.substr(path_start, base.find_first_of(L"?#", path_start) - path_start);
  return root + path.substr(0, path.rfind(L'/') + 1) + location;
}

// The SHA-256 of the server certificate of a request's connection; "" when the
// request has none (yet).
std::string server_certificate_sha256(HINTERNET request) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof(cert);
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert) {
    return "";
  }
  std::string hex = sha256_hex(
      std::string_view(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded));
  CertFreeCertificateContext(cert);
  return hex;
}

// What the status callback of a pinned request found. The callback runs on the
// thread inside WinHttpSendRequest (synchronous mode), so no lock is needed.
struct PinCheck {
  const std::string* want = nullptr;
  bool checked = false;
  bool matched = false;
  bool closed = false;
};

// Called once the TLS handshake is done and before the request line and headers
// leave: a certificate other than the pinned one closes the request there, so the
// token is not sent where WinHTTP honours the close.
void CALLBACK on_sending_request(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID,
                                 DWORD) {
  auto* check = reinterpret_cast<PinCheck*>(context);
  if (!check || status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || check->closed) return;
  check->checked = true;
  check->matched = server_certificate_sha256(request) == *check->want;
  if (!check->matched) {
    check->closed = true;
    WinHttpCloseHandle(request);
  }
}

bool has_header(const HttpRequest& r, const char* name) {
  for (const auto& [key, value] : r.headers) {
    if (lstrcmpiA(key.c_str(), name) == 0) return true;
  }
  return false;
}

class WinHttp final : public HttpPort {
 public:
  WinHttp()
      : session_(WinHttpOpen(to_wide("trelk/" TRELK_VERSION).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)) {}

  Result<HttpResponse> send(const HttpRequest& r) override {
    const auto deadline = Clock::now() + std::chrono::milliseconds(r.total_timeout_ms);
    if (!session_) return failure("WinHttpOpen");
    std::wstring url = to_wide(r.url);
    std::string method = r.method;
    bool with_body = r.body.has_value();
    for (std::uint32_t hops = 0;; ++hops) {
      std::wstring location;
      auto answer = exchange(r, url, method, with_body, deadline, location);
      if (!answer) return answer;
      const int status = answer.value().status;
      const bool redirect =
          status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (!redirect || location.empty() || r.max_redirects == 0) return answer;
      if (hops >= r.max_redirects) {
        return Result<HttpResponse>::failure(
            with_code("too many redirects", ERROR_WINHTTP_REDIRECT_FAILED));
      }
      std::wstring next = resolve(url, location);
      // The caller's headers (tokens) are meant for the host first asked only.
      if (origin_of(next).empty() || origin_of(next) != origin_of(url)) {
        return Result<HttpResponse>::failure("redirect to another host refused");
      }
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        with_body = false;
      }
      url = std::move(next);
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // One request and its answer; redirects are not followed here. `location` gets
  // the Location header of the answer, if any.
  Result<HttpResponse> exchange(const HttpRequest& r, const std::wstring& url,
                                const std::string& method_text, bool with_body,
                                Clock::time_point deadline, std::wstring& location) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return failure("WinHttpCrackUrl");
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    const bool pinned = !r.pinned_sha256.empty();
    if (pinned && !secure) return Result<HttpResponse>::failure(kPinMismatch);

    ScopedInternet connection(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return failure("WinHttpConnect");
    std::wstring method = to_wide(method_text);
    ScopedInternet request(WinHttpOpenRequest(
        connection.get(), method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return failure("WinHttpOpenRequest");

    // WinHTTP has no limit for the whole exchange: each step gets what is left of it.
    const int total = static_cast<int>(r.total_timeout_ms);
    WinHttpSetTimeouts(request.get(), static_cast<int>(r.connect_timeout_ms),
                       static_cast<int>(r.connect_timeout_ms), total, total);
    // Redirects are followed by send(), which checks where each one leads.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));

    PinCheck pin{&r.pinned_sha256};
    if (pinned) {
      // The pin replaces the CA, the name and the dates: a server of one's own
      // has a self-signed certificate for a bare address.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                    SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
      if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)) ||
          WinHttpSetStatusCallback(request.get(), on_sending_request,
                                   WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                                   0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        return failure("WinHttpSetOption");
      }
    }

    std::wstring headers;
    for (const auto& [key, value] : r.headers) headers += to_wide(key + ": " + value + "\r\n");
    if (with_body && !has_header(r, "Content-Type")) {
      headers += L"Content-Type: application/json\r\n";
    }
    DWORD body_size = with_body ? static_cast<DWORD>(r.body->size()) : 0;
    LPVOID body = with_body ? const_cast<char*>(r.body->data()) : WINHTTP_NO_REQUEST_DATA;
    const BOOL sent = WinHttpSendRequest(
        request.get(), headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
        static_cast<DWORD>(headers.size()), body, body_size, body_size,
        pinned ? reinterpret_cast<DWORD_PTR>(&pin) : 0);
    if (pin.closed) {
      request.release();
      return Result<HttpResponse>::failure(kPinMismatch);
    }
    if (!sent) return failure("WinHttpSendRequest");
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return failure("WinHttpReceiveResponse");
    // Where the callback never came, the answer is still taken only from the
    // pinned certificate's server.
    if (pinned && !pin.checked && server_certificate_sha256(request.get()) != r.pinned_sha256) {
      return Result<HttpResponse>::failure(kPinMismatch);
    }

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return failure("WinHttpQueryHeaders");
    }

    wchar_t where[2048];
    DWORD where_size = sizeof(where);
    if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                            where, &where_size, WINHTTP_NO_HEADER_INDEX)) {
      location.assign(where, where_size / sizeof(wchar_t));
    }

    HttpResponse out;
    out.status = static_cast<int>(status);
    char buffer[16384];
    for (;;) {
      if (Clock::now() > deadline) {
        return Result<HttpResponse>::failure(with_code("time-out", ERROR_WINHTTP_TIMEOUT));
      }
      DWORD got = 0;
      if (!WinHttpReadData(request.get(), buffer, sizeof(buffer), &got)) {
        return failure("WinHttpReadData");
      }
      if (got == 0) break;
      if (out.body.size() + got > r.max_response_bytes) {
        return Result<HttpResponse>::failure("answer too large");
      }
      out.body.append(buffer, got);
    }
    return out;
  }

  ScopedInternet session_;
};

}  // namespace

std::unique_ptr<HttpPort> make_win32_http() {
  return std::make_unique<WinHttp>();
}

}  // namespace trelk
