/*
 * Turns a parsed request into a reply. The "op" string picks a route from a fixed name table, each
 * route adapts the request to one ServiceOps entry, and dispatch_request wraps the outcome with
 * ok_reply or error_reply. answer_request_text parses the raw text first and hands on the set of
 * repeated names, so with_record can refuse a record built from one. Any exception from a route
 * becomes an error reply instead of escaping.
 */
#include "service/dispatch.hpp"

#include <functional>
#include <map>

#include "service/protocol.hpp"

namespace trelk {

namespace {

// Every member refers to the caller's objects, so a Request lasts only for one dispatch_request
// call.
struct Request {
  const Json& json;
  const std::set<std::string>& repeated;
  std::optional<std::uint32_t> caller_uid;
};

using Route = std::function<OpResult(const Request& request, const ServiceOps& ops)>;

// A record member the operation reads further: present, an object and free of
// repeated names, or the operation's own "bad ..." text.
OpResult with_record(const Request& request, const char* key, const char* bad,
                     const std::function<OpResult(const Json&)>& op) {
  auto it = request.json.find(key);
  // All three refusals share the operation's text: {"op":"tunnel_up"} with no "config", or with
  // "config": 5, gives "bad config" of kind BadInput before tunnel_up runs.
  if (it == request.json.end() || !it->is_object() || request.repeated.count(key)) {
    return OpResult::failure(bad, ErrorKind::BadInput);
  }
  return op(*it);
}

// Built once on first use and shared by every later call. Lookup is exact, so "Ping" finds
// nothing.
const std::map<std::string, Route, std::less<>>& routes() {
  static const std::map<std::string, Route, std::less<>> table = {
      {"ping",
       [](const Request&, const ServiceOps&) {
         // Answered from the version constant alone, so ping works even on a table of
         // not_built_ops entries.
         return OpResult(Json{{"version", kServiceVersion}});
       }},
      {"learn", [](const Request&, const ServiceOps& ops) { return ops.learn(); }},
      {"counters", [](const Request&, const ServiceOps& ops) { return ops.counters(); }},
      {"nic_tune", [](const Request&, const ServiceOps& ops) { return ops.nic_tune(); }},
      {"tunnel_up",
       [](const Request& r, const ServiceOps& ops) {
         return with_record(r, "config", kBadConfig, ops.tunnel_up);
       }},
      {"tunnel_add",
       [](const Request& r, const ServiceOps& ops) {
         // No record check here: a missing or malformed "ips" reaches the operation as an empty
         // list.
         return ops.tunnel_add(request_strings(r.json, "ips"));
       }},
      {"nic_restore",
       [](const Request& r, const ServiceOps& ops) {
         return with_record(r, "snapshot", kBadSnapshot, ops.nic_restore);
       }},
      {"tunnel_down", [](const Request&, const ServiceOps& ops) { return ops.tunnel_down(); }},
      {"stop_updates", [](const Request&, const ServiceOps& ops) { return ops.stop_updates(); }},
      {"tunnel_stats", [](const Request&, const ServiceOps& ops) { return ops.tunnel_stats(); }},
      {"tunnel_paths",
       [](const Request& r, const ServiceOps& ops) { return ops.tunnel_paths(r.json); }},
      {"purge_standby", [](const Request&, const ServiceOps& ops) { return ops.purge_standby(); }},
      {"start_services",
       [](const Request& r, const ServiceOps& ops) {
         return ops.start_services(request_strings(r.json, "names"));
       }},
      {"game_join",
       [](const Request& r, const ServiceOps& ops) { return ops.game_join(r.json, r.caller_uid); }},
      {"game_move",
       [](const Request& r, const ServiceOps& ops) { return ops.game_move(r.json, r.caller_uid); }},
      {"game_list", [](const Request&, const ServiceOps& ops) { return ops.game_list(); }},
  };
  return table;
}

}  // namespace

Json dispatch_request(const Json& request, const ServiceOps& ops,
                      const std::set<std::string>& repeated,
                      std::optional<std::uint32_t> caller_uid) {
  if (!request.is_object()) return error_reply(kUnknownOp, ErrorKind::BadInput);
  auto op = request.find("op");
  if (op == request.end() || !op->is_string()) return error_reply(kUnknownOp, ErrorKind::BadInput);
  auto route = routes().find(op->get_ref<const std::string&>());
  // An unmatched name gets the same "unknown op" reply of kind BadInput as a missing "op".
  if (route == routes().end()) return error_reply(kUnknownOp, ErrorKind::BadInput);
  try {
    // An empty ServiceOps entry throws std::bad_function_call here. The std::exception handler
    // turns that into "Ошибка службы: " followed by its what() text.
    OpResult result = route->second(Request{request, repeated, caller_uid}, ops);
    if (!result) return error_reply(result.error(), result.kind());
    // The operation's members come back with "ok": true added; a result that is not an object
    // becomes {"ok":true}.
    return ok_reply(std::move(result).value());
  } catch (const std::exception& e) {
    // An operation that throws still gets its client a reply.
    return error_reply(std::string(kServiceFailed) + ": " + e.what());
  } catch (...) {
    return error_reply(kServiceFailed);
  }
}

Json answer_request_text(std::string_view text, const ServiceOps& ops,
                         std::optional<std::uint32_t> caller_uid) {
  auto request = parse_message(text);
  // Text that read_request_text emptied for bad UTF-8 also ends here.
  if (!request) return error_reply(kBadRequest, ErrorKind::BadInput);
  return dispatch_request(request->value, ops, request->repeated, caller_uid);
}

}  // namespace trelk
