#pragma once
// Maps one service request to its operation and builds the reply.
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "service/ops.hpp"

namespace trelk {

// The reply to a parsed request. "op" is compared exactly; a request that is not an
// object, or has no string "op", or names no operation gets "unknown op". "ping" is
// answered here. An operation's failure text is passed on unchanged. Never throws.
// `repeated`: the request's members whose value repeats a name (parse_message);
// a record read from one of them is unreadable.
// `caller_uid`: the user id of the process that sent it, where the pipe tells it.
Json dispatch_request(const Json& request, const ServiceOps& ops,
                      const std::set<std::string>& repeated = {},
                      std::optional<std::uint32_t> caller_uid = std::nullopt);

// The reply to a request line as read from the pipe: "bad request" when it is not
// JSON (an empty text included), else dispatch_request. A repeated name does not
// make the text unreadable; it makes the record holding it so.
Json answer_request_text(std::string_view text, const ServiceOps& ops,
                         std::optional<std::uint32_t> caller_uid = std::nullopt);

}  // namespace trelk
