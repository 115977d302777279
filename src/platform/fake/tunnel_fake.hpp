#pragma once
// Fakes of the tunnel's ports: an address and route table, and a WireGuard driver
// library whose entry points are plain C functions over one scripted instance.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/driver_port.hpp"
#include "platform/route_port.hpp"

namespace trelk {

// Lines of what the fakes were asked, in order, shared by several fakes so that
// a test sees the interleaving.
class FakeLog {
 public:
  void record(std::string line);
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// "198.18.0.0/24 via 0.0.0.0 luid 77 metric 0"
std::string describe(const RouteSpec& route);

class FakeRoutes final : public RoutePort {
 public:
  explicit FakeRoutes(FakeLog* log = nullptr) : log_(log ? log : &own_) {}

  // Scripted results by transcript line ("route add ...", "address ..."); absent = 0.
  std::map<std::string, std::uint32_t> fail;
  bool interface_readable = true;

  std::uint32_t add_address(std::uint64_t luid, std::uint32_t address) override;
  bool set_interface(std::uint64_t luid, std::uint32_t mtu, std::uint32_t metric) override;
  std::uint32_t add_route(const RouteSpec& route) override;
  std::uint32_t delete_route(const RouteSpec& route) override;

  // The self-test's answers: by destination (absent: empty), and the adapter's.
  std::map<std::string, std::string> interface_for;
  std::string adapter_answer = "False";
  std::string route_interface(const std::string& destination) override;
  std::string adapter_present(const std::string& name) override;

  // What exists now, described as above; an interface's entries go with it.
  std::set<std::string> routes() const;
  std::set<std::string> addresses() const;
  void interface_removed(std::uint64_t luid);
  const FakeLog& log() const { return *log_; }

 private:
  std::uint32_t scripted(const std::string& line);
  FakeLog own_;
  FakeLog* log_;
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t> routes_;     // description -> luid
  std::map<std::string, std::uint64_t> addresses_;  // "10.8.0.2/32 luid 77" -> luid
};

// Only one may exist at a time: the exported C functions reach it through a
// process-wide pointer.
class FakeWireGuard final : public DriverPort {
 public:
  explicit FakeWireGuard(FakeLog* log = nullptr, FakeRoutes* routes = nullptr);
  ~FakeWireGuard() override;

  bool library_present = true;
  std::set<std::string> missing_entry_points;
  // Nonzero: the call fails with this last-error code.
  std::uint32_t create_error = 0;
  std::uint32_t config_error = 0;    // full configurations
  std::uint32_t addition_error = 0;  // incremental additions
  std::uint32_t state_error = 0;
  bool read_back_fails = false;
  std::uint64_t luid = 77;
  // What a read-back gives: none set = the last configuration applied.
  std::vector<std::uint8_t> read_back;

  std::unique_ptr<DriverLibrary> load_wireguard_library() override;
  std::uint32_t last_error() override;

  // Runs on the creating thread just after an adapter is made (tests interleave
  // other requests there).
  std::function<void()> on_create;

  std::vector<std::vector<std::uint8_t>> configurations() const;
  int open_adapters() const;
  int most_open_adapters() const;  // the most that were open at one moment
  int loads() const;

  // The C entry points' bodies.
  void* create(const char16_t* name, const char16_t* type);
  void close(void* adapter);
  void get_luid(void* adapter, std::uint64_t* out);
  int set_configuration(void* adapter, const void* config, std::uint32_t bytes);
  int get_configuration(void* adapter, void* config, std::uint32_t* bytes);
  int set_state(void* adapter, int state);

  static FakeWireGuard* current();

 private:
  FakeLog own_;
  FakeLog* log_;
  FakeRoutes* routes_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> configurations_;
  int open_ = 0;
  int most_open_ = 0;
  int loads_ = 0;
  int next_handle_ = 1;
};

}  // namespace trelk
