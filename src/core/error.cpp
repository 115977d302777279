#include "core/error.hpp"

namespace trelk {

std::string with_code(std::string_view message, std::uint32_t code) {
  return std::string(message) + " (код " + std::to_string(code) + ")";
}

std::string message_of(const OsError& error) {
  return error.code == 0 ? error.what : with_code(error.what, error.code);
}

namespace {
constexpr std::pair<ErrorKind, std::string_view> kKindNames[] = {
    {ErrorKind::Other, "other"},
    {ErrorKind::Offline, "offline"},
    {ErrorKind::NodeUnreachable, "node_unreachable"},
    {ErrorKind::NodeRefused, "node_refused"},
    {ErrorKind::DriverMissing, "driver_missing"},
    {ErrorKind::NotPermitted, "not_permitted"},
    {ErrorKind::Busy, "busy"},
    {ErrorKind::BadInput, "bad_input"},
    {ErrorKind::ServiceUnresponsive, "service_unresponsive"},
    {ErrorKind::ServiceMissing, "service_missing"},
};
}  // namespace

std::string_view kind_name(ErrorKind kind) {
  for (const auto& [k, name] : kKindNames) {
    if (k == kind) return name;
  }
  return "other";
}

ErrorKind kind_from_name(std::string_view name) {
  for (const auto& [k, n] : kKindNames) {
    if (n == name) return k;
  }
  return ErrorKind::Other;
}

}  // namespace trelk
