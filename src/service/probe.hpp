#pragma once
#include <functional>
#include <iosfwd>
#include <optional>

#include "core/json.hpp"

namespace trelk {

using ServiceCall = std::function<std::optional<Json>(const Json& request)>;

// "--service-ping": sends {"op":"ping"} then {"op":"counters"} and prints one line
// for each, "ping: None" when no reply came, else "ping: Some(<reply as compact
// JSON>)". Never fails.
void run_service_probe(const ServiceCall& call, std::ostream& out);

}  // namespace trelk
