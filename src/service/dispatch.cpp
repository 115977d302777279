#include "service/dispatch.hpp"

#include <functional>
#include <map>

#include "service/protocol.hpp"

namespace trelk {

namespace {

using Route = std::function<OpResult(const Json& request, const ServiceOps& ops)>;

// A record member the operation reads further: present and an object, or the
// operation's own "bad ..." text.
OpResult with_record(const Json& request, const char* key, const char* bad,
                     const std::function<OpResult(const Json&)>& op) {
  auto it = request.find(key);
  if (it == request.end() || !it->is_object()) return OpResult::failure(bad);
  return op(*it);
}

const std::map<std::string, Route, std::less<>>& routes() {
  static const std::map<std::string, Route, std::less<>> table = {
      {"ping",
       [](const Json&, const ServiceOps&) {
         return OpResult(Json{{"version", kServiceVersion}});
       }},
      {"learn", [](const Json&, const ServiceOps& ops) { return ops.learn(); }},
      {"counters", [](const Json&, const ServiceOps& ops) { return ops.counters(); }},
      {"nic_tune", [](const Json&, const ServiceOps& ops) { return ops.nic_tune(); }},
      {"tunnel_up",
       [](const Json& r, const ServiceOps& ops) {
         return with_record(r, "config", kBadConfig, ops.tunnel_up);
       }},
      {"tunnel_add",
       [](const Json& r, const ServiceOps& ops) {
         return ops.tunnel_add(request_strings(r, "ips"));
       }},
      {"nic_restore",
       [](const Json& r, const ServiceOps& ops) {
         return with_record(r, "snapshot", kBadSnapshot, ops.nic_restore);
       }},
      {"tunnel_down", [](const Json&, const ServiceOps& ops) { return ops.tunnel_down(); }},
      {"stop_updates", [](const Json&, const ServiceOps& ops) { return ops.stop_updates(); }},
      {"tunnel_stats", [](const Json&, const ServiceOps& ops) { return ops.tunnel_stats(); }},
      {"purge_standby", [](const Json&, const ServiceOps& ops) { return ops.purge_standby(); }},
      {"start_services",
       [](const Json& r, const ServiceOps& ops) {
         return ops.start_services(request_strings(r, "names"));
       }},
  };
  return table;
}

}  // namespace

Json dispatch_request(const Json& request, const ServiceOps& ops) {
  if (!request.is_object()) return error_reply(kUnknownOp);
  auto op = request.find("op");
  if (op == request.end() || !op->is_string()) return error_reply(kUnknownOp);
  auto route = routes().find(op->get_ref<const std::string&>());
  if (route == routes().end()) return error_reply(kUnknownOp);
  try {
    OpResult result = route->second(request, ops);
    if (!result) return error_reply(result.error());
    return ok_reply(std::move(result).value());
  } catch (const std::exception& e) {
    // An operation that throws still gets its client a reply.
    return error_reply(std::string(kServiceFailed) + ": " + e.what());
  } catch (...) {
    return error_reply(kServiceFailed);
  }
}

Json answer_request_text(std::string_view text, const ServiceOps& ops) {
  auto request = parse_json(text);
  if (!request) return error_reply(kBadRequest);
  return dispatch_request(*request, ops);
}

}  // namespace trelk
