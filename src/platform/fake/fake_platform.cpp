#include "platform/fake/fake_platform.hpp"

#include "net/ping.hpp"

namespace trelk {

void FakeNet::record(std::string line) {
  std::lock_guard lock(mutex_);
  transcript_.push_back(std::move(line));
}

std::vector<std::string> FakeNet::transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

std::optional<std::vector<RouteRow>> FakeNet::ipv4_routes() {
  record("routes");
  return routes;
}

std::optional<InterfaceState> FakeNet::interface_state(std::uint32_t if_index) {
  auto it = interfaces.find(if_index);
  if (it == interfaces.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<AddressRow>> FakeNet::ipv4_addresses() {
  record("addresses");
  return addresses;
}

std::vector<std::uint32_t> FakeNet::resolve_ipv4(const std::string& name) {
  record("resolve " + name);
  auto it = names.find(name);
  return it == names.end() ? std::vector<std::uint32_t>{} : it->second;
}

std::optional<EchoReply> FakeNet::echo(const EchoRequest& r) {
  record("echo " + format_ipv4(r.destination) + " from " + format_ipv4(r.source) + " dev " +
         std::to_string(r.via_if_index) + " bytes " + std::to_string(r.payload.size()) +
         " timeout " + std::to_string(r.timeout_ms));
  return reply;
}

std::optional<std::string> FakeShell::env(const char* name) {
  auto it = environment.find(name);
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

void FakeServiceHost::run_service(const Serve&) {
  runs.push_back("service");
}
void FakeServiceHost::run_foreground(const Serve&) {
  runs.push_back("foreground");
}

FakePlatform make_fake_platform() {
  FakePlatform f;
  auto net = std::make_unique<FakeNet>();
  auto shell = std::make_unique<FakeShell>();
  auto host = std::make_unique<FakeServiceHost>();
  f.net = net.get();
  f.shell = shell.get();
  f.service_host = host.get();
  f.platform.net = std::move(net);
  f.platform.shell = std::move(shell);
  f.platform.service_host = std::move(host);
  auto desktop = std::make_unique<FakeDesktop>();
  f.desktop = desktop.get();
  f.platform.desktop = std::move(desktop);
  f.platform.routes = std::make_unique<FakeRoutes>();
  f.routes = static_cast<FakeRoutes*>(f.platform.routes.get());
  f.platform.driver = std::make_unique<FakeWireGuard>(nullptr, f.routes);
  f.driver = static_cast<FakeWireGuard*>(f.platform.driver.get());
  return f;
}

}  // namespace trelk
