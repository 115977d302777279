#pragma once
// The "--tunnel-test" run: the real boost path, one report line per check.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "link/connect.hpp"

namespace trelk {

inline constexpr const char* kSelfTestReport = "trelk-tunnel-test.txt";
inline constexpr int kSelfTestPingAttempts = 10;
inline constexpr std::uint32_t kSelfTestPingTimeoutMs = 1000;
inline constexpr auto kSelfTestPingPause = std::chrono::milliseconds(500);

struct SelfTestDeps {
  // peer_request for the test node.
  std::function<Result<TunnelConfig>()> register_node;
  ServiceCall service_call;
  // One echo to a dotted address with a time-out in ms: the round trip, or nothing.
  std::function<std::optional<double>(const std::string& address, std::uint32_t timeout_ms)> ping;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::string(const std::string& destination)> route_interface;
  std::function<std::string(const std::string& adapter)> adapter_present;
  // Takes one whole line, line feed included.
  std::function<void(const std::string& line)> write_line;
};

// "OK   label: detail\n" or "FAIL label: detail\n".
std::string report_line(bool ok, const std::string& label, const std::string& detail);

// The checks in order; stops after "register" or "tunnel up (service)" fails.
void run_self_test(const SelfTestDeps& deps);

}  // namespace trelk
