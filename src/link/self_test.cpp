/*
 * Runs the tunnel self-test through the injected SelfTestDeps and writes one report line per check
 * through write_line. It registers a node, asks the service to bring the tunnel up, pings the
 * gateway, reads the tunnel stats, checks that two addresses route through the adapter, then takes
 * the tunnel down and checks that the adapter is gone. A failed registration or bring-up ends the
 * run before tunnel_down is ever sent. Every later check only reports its result and the run goes
 * on.
 */
#include "link/self_test.hpp"

namespace trelk {

namespace {

// The two well-known game addresses whose routes the test looks at.
constexpr const char* kRiotAddress = "104.160.141.3";
constexpr const char* kDiscordAddress = "66.22.196.1";

// Gives null Json when the reply is absent, is not an object or lacks the key, so callers can test
// its type without further checks.
Json member(const std::optional<Json>& object, const char* key) {
  if (!object || !object->is_object()) return Json();
  auto it = object->find(key);
  return it == object->end() ? Json() : *it;
}

}  // namespace

std::string report_line(bool ok, const std::string& label, const std::string& detail) {
  return std::string(ok ? "OK  " : "FAIL") + " " + label + ": " + detail + "\n";
}

void run_self_test(const SelfTestDeps& deps) {
  auto check = [&](bool ok, const std::string& label, const std::string& detail) {
    deps.write_line(report_line(ok, label, detail));
  };

  auto config = deps.register_node();
  if (!config) return check(false, "register", config.error());
  const TunnelConfig& c = config.value();
  check(true, "register",
        "address " + c.address + ", " + std::to_string(c.prefixes.size()) + " prefixes");

  auto up = deps.service_call(Json{{"op", "tunnel_up"}, {"config", to_json(c)}});
  if (!up) return check(false, "tunnel up (service)", "service not running");
  Json ok = member(up, "ok");
  // A reply whose "ok" is missing or not a boolean counts as a failure too.
  if (!ok.is_boolean() || !ok.get<bool>()) {
    return check(false, "tunnel up (service)", to_text(member(up, "error")));
  }
  check(true, "tunnel up (service)", "adapter trelk");

  std::optional<double> rtt;
  // With 10 attempts, a 1000 ms time-out and a 500 ms pause after each miss (the last one
  // included), a dead gateway holds the run about 15 s.
  for (int attempt = 0; attempt < kSelfTestPingAttempts && !rtt; ++attempt) {
    rtt = deps.ping(c.gateway, kSelfTestPingTimeoutMs);
    if (!rtt) deps.sleep(kSelfTestPingPause);
  }
  // The round trip is rounded half up: 12.4 gives "Some(12) ms", 12.6 gives "Some(13) ms".
  check(
      rtt.has_value(), "ping node through tunnel",
      (rtt ? "Some(" + std::to_string(static_cast<long long>(*rtt + 0.5)) + ")" : "None") + " ms");

  // A failed stats call also yields null here, so every stat reads as null and the handshake check
  // fails.
  auto stats = member(deps.service_call(Json{{"op", "tunnel_stats"}}), "stats");
  auto stat = [&stats](const char* key) {
    return stats.is_object() && stats.contains(key) ? stats.at(key) : Json();
  };
  Json age = stat("handshakeAge");
  check(age.is_number(), "handshake",
        "age " + to_text(age) + "s, rx " + to_text(stat("rxBytes")) + " B, tx " +
            to_text(stat("txBytes")) + " B");

  for (auto [label, address] : {std::pair{"Riot EUW routed via tunnel", kRiotAddress},
                                std::pair{"Discord voice routed via tunnel", kDiscordAddress}}) {
    std::string via = deps.route_interface(address);
    // Passes only when the interface name is exactly "trelk".
    check(via == "trelk", label, std::string(address) + " -> " + via);
  }

  // The reply is ignored; the adapter check below shows whether the tunnel went down.
  deps.service_call(Json{{"op", "tunnel_down"}});

  std::string present = deps.adapter_present("trelk");
  check(present == "False", "tunnel down, adapter removed", present);
}

}  // namespace trelk
