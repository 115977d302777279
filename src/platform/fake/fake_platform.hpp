#pragma once
// In-memory adapters for tests. Each records what it was asked as text lines.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/tunnel_fake.hpp"
#include "platform/platform.hpp"

namespace trelk {

class FakeNet final : public NetPort {
 public:
  std::optional<std::vector<RouteRow>> routes = std::vector<RouteRow>{};
  std::map<std::uint32_t, InterfaceState> interfaces;
  std::optional<std::vector<AddressRow>> addresses = std::vector<AddressRow>{};
  std::map<std::string, std::vector<std::uint32_t>> names;
  std::optional<EchoReply> reply = EchoReply{true, 0, 5};

  std::optional<std::vector<RouteRow>> ipv4_routes() override;
  std::optional<InterfaceState> interface_state(std::uint32_t if_index) override;
  std::optional<std::vector<AddressRow>> ipv4_addresses() override;
  std::vector<std::uint32_t> resolve_ipv4(const std::string& name) override;
  std::optional<EchoReply> echo(const EchoRequest& request) override;

  std::vector<std::string> transcript() const;

 private:
  void record(std::string line);
  mutable std::mutex mutex_;
  std::vector<std::string> transcript_;
};

class FakeShell final : public ShellPort {
 public:
  bool elevated = false;
  bool accept_relaunch = true;
  Result<std::string> exe = std::string("/opt/trelk/trelk");
  std::map<std::string, std::string> environment;
  std::vector<std::string> relaunched;

  bool is_elevated() override { return elevated; }
  Result<std::string> executable_path() override { return exe; }
  bool relaunch_elevated(const std::string& executable) override {
    relaunched.push_back(executable);
    return accept_relaunch;
  }
  std::optional<std::string> env(const char* name) override;
};

class FakeServiceHost final : public ServiceHostPort {
 public:
  std::vector<std::string> runs;
  void run_service(const Serve& serve) override;
  void run_foreground(const Serve& serve) override;
};

class FakeDesktop final : public DesktopPort {
 public:
  int runs = 0;
  int run(App&, const std::vector<std::string>&) override { return ++runs, 0; }
};

struct FakePlatform {
  FakeNet* net;
  FakeShell* shell;
  FakeServiceHost* service_host;
  FakeDesktop* desktop;
  FakeRoutes* routes;
  FakeWireGuard* driver;
  Platform platform;
};

// A Platform made of fakes, with typed pointers to each for scripting.
FakePlatform make_fake_platform();

}  // namespace trelk
