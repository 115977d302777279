/*
 * Implements the tunnel fakes: a route and address table keyed by the text describing each entry,
 * and a WireGuard driver. The driver's library hands out C function pointers that forward, through
 * a process-wide pointer to the newest FakeWireGuard, to its member functions. Each call first
 * logs a line to the shared FakeLog, then either fails with a scripted code or updates state under
 * a mutex. Driver failures store their code in a thread-local slot that last_error reads back, so
 * it must be read on the thread that made the failing call. Closing an adapter clears the
 * FakeRoutes entries of the current luid.
 */
#include "platform/fake/tunnel_fake.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "net/ping.hpp"

namespace trelk {

namespace {

// Set by each FakeWireGuard constructor, so the most recently built instance receives every C
// entry-point call.
FakeWireGuard* g_current = nullptr;
thread_local std::uint32_t t_last_error = 0;

std::string narrow(const char16_t* text) {
  std::string out;
  // Keeps the low byte of each code unit, which leaves ASCII names intact; a null pointer gives an
  // empty string.
  for (; text && *text; ++text) out.push_back(static_cast<char>(*text));
  return out;
}

extern "C" {
void* fake_create(const char16_t* name, const char16_t* type, const void*) {
  return FakeWireGuard::current()->create(name, type);
}
void fake_close(void* adapter) {
  FakeWireGuard::current()->close(adapter);
}
void fake_luid(void* adapter, std::uint64_t* luid) {
  FakeWireGuard::current()->get_luid(adapter, luid);
}
int fake_set(void* adapter, const void* config, std::uint32_t bytes) {
  return FakeWireGuard::current()->set_configuration(adapter, config, bytes);
}
int fake_get(void* adapter, void* config, std::uint32_t* bytes) {
  return FakeWireGuard::current()->get_configuration(adapter, config, bytes);
}
int fake_state(void* adapter, int state) {
  return FakeWireGuard::current()->set_state(adapter, state);
}
}

class FakeLibrary final : public DriverLibrary {
 public:
  explicit FakeLibrary(std::set<std::string> missing) : missing_(std::move(missing)) {}
  void* entry_point(const char* name) override {
    // A name listed as missing yields null before the table is consulted, so a test can make the
    // driver look incomplete; unknown names are null as well.
    if (missing_.count(name)) return nullptr;
    static const std::map<std::string, void*> kTable = {
        {"WireGuardCreateAdapter", reinterpret_cast<void*>(&fake_create)},
        {"WireGuardCloseAdapter", reinterpret_cast<void*>(&fake_close)},
        {"WireGuardGetAdapterLUID", reinterpret_cast<void*>(&fake_luid)},
        {"WireGuardSetConfiguration", reinterpret_cast<void*>(&fake_set)},
        {"WireGuardGetConfiguration", reinterpret_cast<void*>(&fake_get)},
        {"WireGuardSetAdapterState", reinterpret_cast<void*>(&fake_state)},
    };
    auto it = kTable.find(name);
    return it == kTable.end() ? nullptr : it->second;
  }

 private:
  std::set<std::string> missing_;
};

}  // namespace

void FakeLog::record(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}
std::vector<std::string> FakeLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}
void FakeLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

std::string describe(const RouteSpec& r) {
  return format_ipv4(r.destination) + "/" + std::to_string(r.prefix_length) + " via " +
         format_ipv4(r.next_hop) + " luid " + std::to_string(r.luid) + " metric " +
         std::to_string(r.metric);
}

std::string FakeRoutes::route_interface(const std::string& destination) {
  log_->record("route get " + destination);
  // A destination with no scripted answer gives an empty string.
  auto it = interface_for.find(destination);
  return it == interface_for.end() ? "" : it->second;
}

std::string FakeRoutes::adapter_present(const std::string& name) {
  log_->record("adapter " + name);
  return adapter_answer;
}

// Logs the line and returns the status scripted for exactly that text, or 0 when there is none.
// Callers treat 0 as go-ahead and return any nonzero status before the table changes.
std::uint32_t FakeRoutes::scripted(const std::string& line) {
  log_->record(line);
  auto it = fail.find(line);
  return it == fail.end() ? 0 : it->second;
}

std::uint32_t FakeRoutes::add_address(std::uint64_t luid, std::uint32_t address) {
  // The key includes the luid, so one address on two interfaces makes two entries, while the same
  // pair again gives kErrorObjectAlreadyExists.
  const std::string what = format_ipv4(address) + "/32 luid " + std::to_string(luid);
  if (auto status = scripted("address " + what)) return status;
  std::lock_guard lock(mutex_);
  return addresses_.emplace(what, luid).second ? 0 : kErrorObjectAlreadyExists;
}

bool FakeRoutes::set_interface(std::uint64_t luid, std::uint32_t mtu, std::uint32_t metric) {
  log_->record("interface luid " + std::to_string(luid) + " mtu " + std::to_string(mtu) +
               " metric " + std::to_string(metric));
  // Nothing is stored; the result is only the scripted flag.
  return interface_readable;
}

std::uint32_t FakeRoutes::add_route(const RouteSpec& route) {
  // Routes are identified by their full description, so two specs differing only in metric are
  // separate entries.
  const std::string what = describe(route);
  if (auto status = scripted("route add " + what)) return status;
  std::lock_guard lock(mutex_);
  return routes_.emplace(what, route.luid).second ? 0 : kErrorObjectAlreadyExists;
}

std::uint32_t FakeRoutes::delete_route(const RouteSpec& route) {
  const std::string what = describe(route);
  if (auto status = scripted("route delete " + what)) return status;
  std::lock_guard lock(mutex_);
  return routes_.erase(what) ? 0 : 1168;  // ERROR_NOT_FOUND
}

std::set<std::string> FakeRoutes::routes() const {
  // Returns a copy taken under the lock, so callers may inspect it while other threads change the
  // table.
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& [what, luid] : routes_) out.insert(what);
  return out;
}

std::set<std::string> FakeRoutes::addresses() const {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& [what, luid] : addresses_) out.insert(what);
  return out;
}

void FakeRoutes::interface_removed(std::uint64_t luid) {
  std::lock_guard lock(mutex_);
  // Drops every route and address recorded for that luid; entries of other interfaces stay.
  std::erase_if(routes_, [luid](const auto& e) { return e.second == luid; });
  std::erase_if(addresses_, [luid](const auto& e) { return e.second == luid; });
}

FakeWireGuard::FakeWireGuard(FakeLog* log, FakeRoutes* routes)
    : log_(log ? log : &own_), routes_(routes) {
  g_current = this;
}

FakeWireGuard::~FakeWireGuard() {
  // Cleared only if no newer instance has replaced it, so destroying an older fake leaves the
  // newer one reachable.
  if (g_current == this) g_current = nullptr;
}

FakeWireGuard* FakeWireGuard::current() {
  return g_current;
}

std::unique_ptr<DriverLibrary> FakeWireGuard::load_wireguard_library() {
  std::lock_guard lock(mutex_);
  // Counted even when no library is given, so a test can check how often loading was tried.
  ++loads_;
  if (!library_present) return nullptr;
  // The library copies the missing set now, so later changes to missing_entry_points do not reach
  // a library already loaded.
  return std::make_unique<FakeLibrary>(missing_entry_points);
}

std::uint32_t FakeWireGuard::last_error() {
  return t_last_error;
}

std::vector<std::vector<std::uint8_t>> FakeWireGuard::configurations() const {
  std::lock_guard lock(mutex_);
  return configurations_;
}

int FakeWireGuard::open_adapters() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int FakeWireGuard::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

void* FakeWireGuard::create(const char16_t* name, const char16_t* type) {
  // Logged before the scripted failure is checked, and a failed create leaves the open count
  // unchanged.
  log_->record("create " + narrow(name) + " type " + narrow(type));
  if (create_error) {
    t_last_error = create_error;
    return nullptr;
  }
  void* handle = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Example: with one adapter open, this makes open_ 2 and raises most_open_ to 2 if it was
    // lower.
    most_open_ = std::max(most_open_, ++open_);
    // Any non-null pointer works as a handle; the fake never dereferences it.
    handle = reinterpret_cast<void*>(static_cast<std::uintptr_t>(next_handle_++));
  }
  // Called after the lock is released, so the hook may call back into this fake, such as
  // open_adapters(), without deadlocking on the non-recursive mutex.
  if (on_create) on_create();
  return handle;
}

int FakeWireGuard::most_open_adapters() const {
  std::lock_guard lock(mutex_);
  return most_open_;
}

void FakeWireGuard::close(void*) {
  log_->record("close");
  {
    std::lock_guard lock(mutex_);
    // Decremented whatever the handle, so the count follows create and close calls rather than
    // particular handles.
    --open_;
  }
  // Uses the luid field as it is now, matching what get_luid hands out.
  if (routes_) routes_->interface_removed(luid);
}

void FakeWireGuard::get_luid(void*, std::uint64_t* out) {
  log_->record("luid");
  *out = luid;
}

int FakeWireGuard::set_configuration(void*, const void* config, std::uint32_t bytes) {
  log_->record("configure " + std::to_string(bytes) + " bytes");
  const auto* p = static_cast<const std::uint8_t*>(config);
  // The interface flags tell a full configuration (private key given) from an addition.
  const bool full = bytes >= 4 && (p[0] & 2);
  // Example: a buffer whose first byte is 0x02 counts as full and can fail with config_error,
  // while 0x00, or fewer than 4 bytes, counts as an addition. A failure stores nothing and returns
  // 0.
  if (const auto error = full ? config_error : addition_error) {
    t_last_error = error;
    return 0;
  }
  std::lock_guard lock(mutex_);
  configurations_.emplace_back(p, p + bytes);
  return 1;
}

int FakeWireGuard::get_configuration(void*, void* config, std::uint32_t* bytes) {
  // Logs the caller's buffer size, read before this call changes it.
  log_->record("read back " + std::to_string(*bytes));
  if (read_back_fails) {
    t_last_error = 234;  // ERROR_MORE_DATA
    return 0;
  }
  std::lock_guard lock(mutex_);
  // A set read_back wins. Otherwise the first stored configuration is returned, and with none
  // stored the empty read_back gives zero bytes.
  const auto& data =
      !read_back.empty() || configurations_.empty() ? read_back : configurations_.front();
  // Too small a buffer gets the needed size back with ERROR_MORE_DATA. With 40 bytes of data and
  // *bytes at 16, *bytes becomes 40 and the call returns 0, so the caller can retry with that
  // size.
  if (data.size() > *bytes) {
    *bytes = static_cast<std::uint32_t>(data.size());
    t_last_error = 234;
    return 0;
  }
  std::memcpy(config, data.data(), data.size());
  *bytes = static_cast<std::uint32_t>(data.size());
  return 1;
}

int FakeWireGuard::set_state(void*, int state) {
  // Every requested state is logged. A nonzero state_error is the only way this call fails.
  log_->record("state " + std::to_string(state));
  if (state_error) {
    t_last_error = state_error;
    return 0;
  }
  return 1;
}

}  // namespace trelk
