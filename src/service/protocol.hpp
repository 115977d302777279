#pragma once
// The request and reply framing of the service pipe, shared by the service and its
// clients: one compact JSON object and a line feed each way, one exchange per
// connection. Each side gives the other a deadline (the service for the request,
// the client for the reply).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/pipe_port.hpp"

namespace trelk {

inline constexpr const char* kServiceVersion = "0.1.0";
inline constexpr std::size_t kMaxRequestBytes = 65536;
inline constexpr std::size_t kPipeReadBuffer = 8192;

// Errors of the protocol layer itself.
inline constexpr const char* kUntrustedClient = "untrusted client";
inline constexpr const char* kBadRequest = "bad request";
inline constexpr const char* kUnknownOp = "unknown op";
inline constexpr const char* kBadConfig = "bad config";
inline constexpr const char* kBadSnapshot = "bad snapshot";
// The service serves as many clients at once as it can afford; the next one is
// told so and closed without being read.
inline constexpr const char* kServiceBusy = "busy";
// A failed reply that carries no text of its own.
inline constexpr const char* kServiceFailed = "Ошибка службы";
// The client's words for a service that took the request and did not answer in
// time, or stayed busy.
inline constexpr const char* kServiceSilent = "Служба не отвечает";
inline constexpr const char* kServiceStaysBusy = "Служба занята: попробуйте ещё раз";

// The twelve operation names, as the pipe spells them.
const std::vector<std::string>& service_op_names();

// `ServiceRequest` on the wire: compact JSON and a line feed. The caller builds the
// object: "op" plus the operation's members (records embedded as objects).
std::string request_text(const Json& request);

// `ServiceReply` on the wire: {"ok": true, members...} or {"error": text, "ok":
// false} with "kind" beside the text when the failure has one, compact, members in
// ascending order, and a line feed.
std::string reply_text(const Json& reply);
Json ok_reply(Json members = Json::object());
Json error_reply(std::string_view text, ErrorKind kind = ErrorKind::Other);

// Server side: the request line. Reads through an 8 KiB buffer up to and including
// the first line feed, the end of the stream or 65,536 bytes, whichever comes
// first; bytes after the line feed are dropped. A read error ends the text where it
// happened. Invalid UTF-8 makes the whole text empty (it then fails to parse).
std::string read_request_text(PipeConnection& connection);

bool is_valid_utf8(std::string_view text);

// Reads a request's array member ("ips", "names"): missing or not an array gives an
// empty list; elements that are not strings are skipped.
std::vector<std::string> request_strings(const Json& request, const char* key);

// How long a client waits for the reply to `op`: generous, since it bounds a
// service that hangs, not one that works slowly (a bring-up may take tens of
// seconds, a ping a few).
std::chrono::milliseconds reply_limit(std::string_view op);

// Client routine: one exchange with the service. Opens the pipe (a busy pipe, or a
// "busy" reply, is tried three times in all, 40 ms apart), writes the request,
// reads one reply line with no size limit and parses it. Nothing when the service
// could not be reached (a pipe still busy included), or the reply is not JSON. A
// service that took the request and gave no reply within reply_limit gives the
// error reply "Служба не отвечает" (kind service_unresponsive), and one that kept
// answering "busy" "Служба занята…" (kind busy): the caller must not run the
// operation itself then, since the service is alive and may be doing it.
// Blocking: worker threads only.
std::optional<Json> service_call(PipePort& pipe, const Json& request);

// How a caller reads a reply it got: "ok" true gives the reply itself (the
// operation's members are in it); otherwise the "error" text with its "kind", or
// "Ошибка службы" when there is none.
Result<Json> read_reply(const Json& reply);

}  // namespace trelk
