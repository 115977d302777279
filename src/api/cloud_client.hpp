#pragma once
// The one HTTP request routine of the program and the cloud API calls on top of it.
// Every request goes to an address under one of the two base URLs; failures are
// the compact error text {"error":…,"message":…,"status":…}.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/clock.hpp"
#include "api/own_nodes.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "platform/http_port.hpp"

namespace trelk {

inline constexpr const char* kPrimaryBase = "https://api.trelk.app";
inline constexpr const char* kAlternateBase = "https://api2.trelk.app";

struct CloudConfig {
  std::string primary = kPrimaryBase;
  std::string alternate = kAlternateBase;
  std::string extra_ca_file;  // empty: the system's roots only
  // The player's own relay agents: a URL under one of them is admitted beside the
  // two bases and pinned to that agent's certificate. Unset: none.
  std::function<std::optional<PinnedAgent>(const std::string& url)> pinned;
};

// True when `url` is `base` or continues it with "/" or "?".
bool url_under_base(const std::string& url, const std::string& base);

// The `error` a request gets when a pinned server showed another certificate.
inline constexpr const char* kPinMismatchError = "pin_mismatch";

// The product bases, replaced by TRELK_API_BASE / TRELK_API_BASE_ALT when set (a
// trailing "/" is dropped), and TRELK_CA_FILE as an extra CA to trust.
CloudConfig cloud_config_from_env(const EnvLookup& env);

// {"error":…,"message":…,"status":…}: `error` and `message` come from the answer's
// body when it holds them as strings, else "network" and "".
std::string api_error_json(int status, const Json* body = nullptr);

// The `status` of an error text, or nothing when the text has none.
std::optional<int> error_status(const std::string& error_text);

// The `error` of an error text, or "" when the text has none.
std::string error_code(const std::string& error_text);

using Header = std::pair<std::string, std::string>;

inline constexpr auto kBaseMemory = std::chrono::seconds(600);
inline constexpr auto kHealthRaceDeadline = std::chrono::seconds(8);

class CloudClient {
 public:
  CloudClient(HttpPort& http, Clock& clock, CloudConfig config);
  // Waits for health checks still running (each ends within its own time limit).
  ~CloudClient();
  CloudClient(const CloudClient&) = delete;
  CloudClient& operator=(const CloudClient&) = delete;

  // One request to `url`, which must lie under a base or an own node's agent (then
  // pinned). `body` null: no body. The answer's JSON value, or an error text.
  // Blocking; any thread.
  Result<Json> request_json(std::string_view method, const std::string& url,
                            const std::optional<Header>& header, const Json& body);

  // The base that answers /v1/health first within 8 s, remembered as the last
  // answering base; nothing when neither answered in time.
  std::optional<std::string> select_base();

  // The `api_call` command: `path` under "/v1/", tried on the remembered or the
  // fastest base first, then on the others while no server answers.
  Result<Json> api_call(const std::string& method, const std::string& path,
                        const std::optional<std::string>& token, const Json& body);

  const CloudConfig& config() const { return config_; }

 private:
  struct Racer {
    std::thread thread;
    std::shared_ptr<bool> done;  // written under race_mutex_
  };
  void remember(const std::string& base);
  std::optional<std::string> remembered();

  HttpPort& http_;
  Clock& clock_;
  const CloudConfig config_;

  std::mutex memory_mutex_;  // held only to read or write the record
  std::optional<std::string> memory_base_;
  Clock::TimePoint memory_time_{};

  std::mutex race_mutex_;
  std::vector<Racer> racers_;
};

}  // namespace trelk
