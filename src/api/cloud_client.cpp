/*
 * Sends every cloud request through request_json, which admits only URLs under a base or a pinned
 * own agent, refuses methods, URLs and headers that could break the request, and turns every
 * failure into the compact error JSON. api_call picks a base (the remembered one if under ten
 * minutes old, else the winner of select_base's health race), then tries the distinct bases in
 * turn until one gives an answer with a nonzero status. remember and remembered share the base
 * record under memory_mutex_; racer threads sit in racers_ under race_mutex_ and are joined by
 * later races or by the destructor.
 */
#include "api/cloud_client.hpp"

#include <algorithm>
#include <condition_variable>

namespace trelk {

namespace {

std::string without_trailing_slash(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// An HTTP method is a token (RFC 9110): anything else could split the request line.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Control bytes in a URL or a header value would end the line they travel in.
bool has_control(std::string_view text, bool space_too) {
  for (unsigned char c : text) {
    // space_too: spaces are refused in URLs and header names but allowed in header values such as
    // "Bearer x".
    if (c < 0x20 || c == 0x7f || (space_too && c == ' ')) return true;
  }
  return false;
}

}  // namespace

// A plain byte-wise prefix is not enough: "https://api.example" would admit
// "https://api.example.evil.net". The base must end where a path or query begins.
bool url_under_base(const std::string& url, const std::string& base) {
  if (base.empty() || url.compare(0, base.size(), base) != 0) return false;
  return url.size() == base.size() || url[base.size()] == '/' || url[base.size()] == '?';
}

CloudConfig cloud_config_from_env(const EnvLookup& env) {
  CloudConfig config;
  // An empty variable counts as unset and keeps the product base.
  if (auto v = env("TRELK_API_BASE"); v && !v->empty()) {
    config.primary = without_trailing_slash(*v);
  }
  if (auto v = env("TRELK_API_BASE_ALT"); v && !v->empty()) {
    config.alternate = without_trailing_slash(*v);
  }
  if (auto v = env("TRELK_CA_FILE"); v && !v->empty()) config.extra_ca_file = *v;
  return config;
}

std::string api_error_json(int status, const Json* body) {
  // Used when the body is absent, is not an object or lacks string fields.
  std::string error = "network";
  std::string message;
  if (body && body->is_object()) {
    if (auto it = body->find("error"); it != body->end() && it->is_string()) {
      error = it->get<std::string>();
    }
    if (auto it = body->find("message"); it != body->end() && it->is_string()) {
      message = it->get<std::string>();
    }
  }
  // Status 0 means no HTTP answer arrived; api_call and node_call tell transport failures from
  // server answers by it.
  return to_text(Json{{"error", error}, {"message", message}, {"status", status}});
}

std::optional<int> error_status(const std::string& error_text) {
  auto parsed = parse_json(error_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("status");
  if (it == parsed->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

std::string error_code(const std::string& error_text) {
  auto parsed = parse_json(error_text);
  if (!parsed || !parsed->is_object()) return "";
  auto it = parsed->find("error");
  return it != parsed->end() && it->is_string() ? it->get<std::string>() : "";
}

CloudClient::CloudClient(HttpPort& http, Clock& clock, CloudConfig config)
    : http_(http), clock_(clock), config_(std::move(config)) {}

// Racers are moved out under the lock and joined after it is released: each racer takes
// race_mutex_ to set its done flag, so joining while holding it would deadlock.
CloudClient::~CloudClient() {
  std::vector<Racer> racers;
  {
    std::lock_guard lock(race_mutex_);
    racers.swap(racers_);
  }
  for (auto& r : racers) r.thread.join();
}

Result<Json> CloudClient::request_json(std::string_view method, const std::string& url,
                                       const std::optional<Header>& header, const Json& body) {
  // Every local refusal reports status 400 with error "network", and nothing is sent.
  auto refused = [] { return Result<Json>::failure(api_error_json(400)); };
  std::optional<PinnedAgent> pin;
  // A URL the pin callback claims skips the base check and is pinned below instead of using the
  // extra CA file.
  if (config_.pinned) pin = config_.pinned(url);
  if (!pin && !url_under_base(url, config_.primary) && !url_under_base(url, config_.alternate)) {
    return refused();
  }
  if (!is_token(method) || has_control(url, true)) return refused();
  if (header && (has_control(header->first, true) || has_control(header->second, false))) {
    return refused();
  }

  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  if (pin) {
    request.pinned_sha256 = pin->sha256;
  } else {
    request.extra_ca_file = config_.extra_ca_file;
  }
  if (header) request.headers.push_back(*header);
  if (!body.is_null()) request.body = to_text(body);

  auto answer = http_.send(request);
  if (!answer) {
    // Status stays 0 as for other transport failures, but the error becomes pin_mismatch so
    // node_call can report a changed certificate.
    if (pin && answer.error() == kPinMismatch) {
      const Json why{{"error", kPinMismatchError}};
      return Result<Json>::failure(api_error_json(0, &why));
    }
    return Result<Json>::failure(api_error_json(0));
  }
  const HttpResponse& response = answer.value();
  auto parsed = parse_json(response.body);
  // A 2xx whose body is not JSON becomes 502; any other status is kept, with error and message
  // taken from the body when it parses.
  if (response.status >= 200 && response.status <= 299) {
    if (!parsed) return Result<Json>::failure(api_error_json(502));
    return std::move(*parsed);
  }
  return Result<Json>::failure(api_error_json(response.status, parsed ? &*parsed : nullptr));
}

std::optional<std::string> CloudClient::select_base() {
  // Shared through shared_ptr by both racers and this caller, so it outlives a caller that stops
  // waiting at the deadline.
  struct Race {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> winner;
    // Racers still running; at 0 the waiter stops before the deadline.
    int running = 2;
  };
  auto race = std::make_shared<Race>();
  {
    std::lock_guard lock(race_mutex_);
    // Join the racers of earlier calls that have ended, so threads do not pile up.
    std::erase_if(racers_, [](Racer& r) {
      if (!*r.done) return false;
      r.thread.join();
      return true;
    });
    for (const std::string& base : {config_.primary, config_.alternate}) {
      auto done = std::make_shared<bool>(false);
      std::thread thread([this, race, done, base] {
        bool answered = request_json("GET", base + "/v1/health", std::nullopt, Json()).ok();
        {
          std::lock_guard lock(race->mutex);
          // Only the first successful check sets winner; later successes and failures just count
          // down.
          if (answered && !race->winner) race->winner = base;
          --race->running;
        }
        race->changed.notify_all();
        // done is set under race_mutex_, the lock under which erase_if reads it, so a racer is
        // joined only once its work is over.
        std::lock_guard lock(race_mutex_);
        *done = true;
      });
      racers_.push_back({std::move(thread), done});
    }
  }

  std::optional<std::string> winner;
  {
    std::unique_lock lock(race->mutex);
    // Nothing can be reported once both checks have failed: stop waiting then.
    race->changed.wait_for(lock, kHealthRaceDeadline,
                           [&] { return race->winner || race->running == 0; });
    winner = race->winner;
  }
  // A check that succeeds after the deadline changes nothing for this call; its thread runs to its
  // end and is joined later.
  if (winner) remember(*winner);
  return winner;
}

void CloudClient::remember(const std::string& base) {
  std::lock_guard lock(memory_mutex_);
  memory_base_ = base;
  memory_time_ = clock_.now();
}

std::optional<std::string> CloudClient::remembered() {
  std::lock_guard lock(memory_mutex_);
  // The record lasts kBaseMemory (600 s) from the last remember: remembered at t=0, a call at 599
  // s reuses it, one at 600 s starts a new race.
  if (memory_base_ && clock_.now() - memory_time_ < kBaseMemory) return memory_base_;
  return std::nullopt;
}

Result<Json> CloudClient::api_call(const std::string& method, const std::string& path,
                                   const std::optional<std::string>& token, const Json& body) {
  // Checked before the health race too: a refused call sends nothing at all.
  if (!path.starts_with("/v1/") || path.find("..") != std::string::npos || !is_token(method) ||
      has_control(path, true) || (token && has_control(*token, false))) {
    return Result<Json>::failure(api_error_json(400));
  }
  std::optional<std::string> preferred = remembered();
  // A fresh race can block for up to 8 s.
  if (!preferred) preferred = select_base();

  std::vector<std::string> candidates;
  // Order is preferred, primary, alternate, with empties and duplicates dropped; e.g. preferred =
  // alternate gives [alternate, primary].
  for (const auto& base : {preferred.value_or(""), config_.primary, config_.alternate}) {
    if (base.empty()) continue;
    if (std::find(candidates.begin(), candidates.end(), base) == candidates.end()) {
      candidates.push_back(base);
    }
  }

  std::optional<Header> header;
  if (token) header = Header{"Authorization", "Bearer " + *token};
  // Returned as is when every candidate fails without an answer.
  Result<Json> last = Result<Json>::failure(api_error_json(0));
  for (const auto& base : candidates) {
    last = request_json(method, base + path, header, body);
    if (last.ok()) {
      remember(base);
      return last;
    }
    auto status = error_status(last.error());
    // Any nonzero status means a server answered, even with 4xx or 5xx, so that answer is final
    // and its base remembered; only status 0 moves on to the next base.
    if (status && *status != 0) {
      remember(base);
      return last;
    }
  }
  return last;
}

}  // namespace trelk
