#pragma once
// Maps one service request to its operation and builds the reply.
#include <string_view>

#include "core/json.hpp"
#include "service/ops.hpp"

namespace trelk {

// The reply to a parsed request. "op" is compared exactly; a request that is not an
// object, or has no string "op", or names no operation gets "unknown op". "ping" is
// answered here. An operation's failure text is passed on unchanged. Never throws.
Json dispatch_request(const Json& request, const ServiceOps& ops);

// The reply to a request line as read from the pipe: "bad request" when it is not
// JSON (an empty text included), else dispatch_request.
Json answer_request_text(std::string_view text, const ServiceOps& ops);

}  // namespace trelk
