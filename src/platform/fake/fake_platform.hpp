#pragma once
// In-memory adapters for tests. Each records what it was asked as text lines.
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/fake_child.hpp"
#include "platform/fake/fake_netdiag.hpp"
#include "platform/fake/fake_process.hpp"
#include "platform/fake/fake_pipe.hpp"
#include "platform/fake/fake_tune.hpp"
#include "platform/fake/fake_trace.hpp"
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
  std::optional<std::vector<InterfaceRow>> table = std::vector<InterfaceRow>{};

  std::optional<std::vector<RouteRow>> ipv4_routes() override;
  std::optional<InterfaceState> interface_state(std::uint32_t if_index) override;
  std::optional<std::vector<AddressRow>> ipv4_addresses() override;
  std::optional<std::vector<InterfaceRow>> interface_table() override;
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

  // The Linux way: the button starts the service. `start` plays the system's part;
  // by default the service answers at once if `answers` says so.
  bool service_unit = false;
  std::vector<std::string> service_starts;
  std::function<Result<std::string>(const std::function<bool()>& answers)> start;
  bool starts_service() const override { return service_unit; }
  Result<std::string> start_service(const std::string& executable,
                                    const std::function<bool()>& answers) override {
    service_starts.push_back(executable);
    if (start) return start(answers);
    if (answers()) return std::string("fake");
    return Result<std::string>::failure("Служба запущена, но не отвечает",
                                        ErrorKind::ServiceUnresponsive);
  }
  std::optional<std::string> env(const char* name) override;

  // The fake browser: every URL asked for is recorded, then handed to `on_open`.
  std::vector<std::string> opened;
  std::function<void(const std::string& url)> on_open;
  void open_url(const std::string& url) override;
};

// Answers through `respond` (default: a transport failure) and keeps every request.
class FakeHttp final : public HttpPort {
 public:
  std::function<Result<HttpResponse>(const HttpRequest&)> respond;
  Result<HttpResponse> send(const HttpRequest& request) override;
  std::vector<HttpRequest> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
};

// Loopback listeners in memory. `connect` plays the browser's side of one
// connection; its future gives what the listener wrote back once it closed it.
class FakeLoopback final : public LoopbackPort {
 public:
  bool fail_listen = false;
  Result<std::unique_ptr<LoopbackListener>> listen_loopback() override;

  // Nothing when no listener holds `port`.
  std::optional<std::future<std::string>> connect(std::uint16_t port, std::string request);
  int accept_attempts() const;

  struct Pending {
    std::string request;
    std::promise<std::string> written;
  };
  struct State {
    std::mutex mutex;
    std::map<std::uint16_t, std::deque<Pending>> queues;
    std::uint16_t next_port = 41000;
    int accept_attempts = 0;
  };

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class FakeServiceHost final : public ServiceHostPort {
 public:
  std::vector<std::string> runs;
  void run_service(const Serve& serve) override;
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
  FakeHttp* http;
  FakeLoopback* loopback;
  FakeProcesses* process;
  FakePipe* pipe;
  FakeDesktop* desktop;
  FakeRoutes* routes;
  FakeWireGuard* driver;
  FakeChild* child;
  FakeTune tune;
  FakeTrace* trace;
  FakeWifi* wifi;
  FakeNic* nic;
  Platform platform;
};

// A Platform made of fakes, with typed pointers to each for scripting.
FakePlatform make_fake_platform();

}  // namespace trelk
