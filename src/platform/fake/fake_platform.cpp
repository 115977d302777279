/*
 * Builds a platform of in-memory fakes and keeps a raw pointer to each, so a test drives the code
 * through `platform` and scripts or inspects it through FakePlatform. FakeLoopback shares one
 * State with its listeners. connect queues a pending request with a promise, try_accept hands it
 * to a FakeConnection, and the written bytes reach the caller's future when that connection is
 * destroyed.
 */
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

// Routes, addresses and the interface table are logged before they are returned, while
// interface_state and FakeShell::env only look up maps and leave no line.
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

std::optional<std::vector<InterfaceRow>> FakeNet::interface_table() {
  record("interfaces");
  return table;
}

std::vector<std::uint32_t> FakeNet::resolve_ipv4(const std::string& name) {
  record("resolve " + name);
  auto it = names.find(name);
  // A name with no entry resolves to no addresses rather than to an error.
  return it == names.end() ? std::vector<std::uint32_t>{} : it->second;
}

std::optional<EchoReply> FakeNet::echo(const EchoRequest& r) {
  // Each field of the request goes into the line, so a test can check source, interface, payload
  // size and time-out. The answer is the scripted `reply` whatever was asked.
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

void FakeShell::open_url(const std::string& url) {
  opened.push_back(url);
  if (on_open) on_open(url);
}

Result<HttpResponse> FakeHttp::send(const HttpRequest& request) {
  {
    // The request is stored before the script runs, so even a failing send shows up in requests().
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  // Without a `respond` script, every request fails as an unreachable host.
  if (!respond) return Result<HttpResponse>::failure("no route to host");
  return respond(request);
}

std::vector<HttpRequest> FakeHttp::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

namespace {

class FakeConnection final : public LoopbackConnection {
 public:
  explicit FakeConnection(FakeLoopback::Pending pending) : pending_(std::move(pending)) {}
  // The written bytes reach the connecting side's future only here, so a test sees them only after
  // the server drops the connection.
  ~FakeConnection() override { pending_.written.set_value(written_); }
  std::optional<std::string> read_once(std::size_t max_bytes, std::uint32_t) override {
    // Each read returns the request from its start, cut to max_bytes, so a second read repeats it;
    // the time-out argument is ignored.
    return pending_.request.substr(0, max_bytes);
  }
  bool write_all(std::string_view bytes) override {
    written_.append(bytes);
    return true;
  }

 private:
  FakeLoopback::Pending pending_;
  std::string written_;
};

class FakeListener final : public LoopbackListener {
 public:
  FakeListener(std::shared_ptr<FakeLoopback::State> state, std::uint16_t port)
      : state_(std::move(state)), port_(port) {}
  ~FakeListener() override {
    std::lock_guard lock(state_->mutex);
    state_->queues.erase(port_);  // unanswered connections see a broken promise
  }
  std::uint16_t port() const override { return port_; }
  std::unique_ptr<LoopbackConnection> try_accept() override {
    std::lock_guard lock(state_->mutex);
    // Every try counts, empty or not, so tests can see how often the server polled.
    ++state_->accept_attempts;
    auto& queue = state_->queues[port_];
    if (queue.empty()) return nullptr;
    auto pending = std::move(queue.front());
    queue.pop_front();
    return std::make_unique<FakeConnection>(std::move(pending));
  }

 private:
  std::shared_ptr<FakeLoopback::State> state_;
  std::uint16_t port_;
};

}  // namespace

Result<std::unique_ptr<LoopbackListener>> FakeLoopback::listen_loopback() {
  using R = Result<std::unique_ptr<LoopbackListener>>;
  if (fail_listen) return R::failure("bind (код 98)");
  std::lock_guard lock(state_->mutex);
  // Ports are handed out in sequence from next_port. The queue is created now, so connect finds
  // the port before anyone accepts.
  std::uint16_t port = state_->next_port++;
  state_->queues[port];
  return R(std::make_unique<FakeListener>(state_, port));
}

std::optional<std::future<std::string>> FakeLoopback::connect(std::uint16_t port,
                                                              std::string request) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->queues.find(port);
  // A port with no live listener refuses the connection and gives nothing instead of a future.
  if (it == state_->queues.end()) return std::nullopt;
  Pending pending{std::move(request), {}};
  auto future = pending.written.get_future();
  it->second.push_back(std::move(pending));
  return future;
}

int FakeLoopback::accept_attempts() const {
  std::lock_guard lock(state_->mutex);
  return state_->accept_attempts;
}

void FakeServiceHost::run_service(const Serve&) {
  runs.push_back("service");
}

namespace {

// Builds a Fake into the platform's slot, which takes ownership, and returns the raw pointer the
// test keeps; that pointer stays valid only while the slot holds the object.
template <typename Fake, typename Port>
Fake* install(std::unique_ptr<Port>& slot) {
  auto fake = std::make_unique<Fake>();
  auto* raw = fake.get();
  slot = std::move(fake);
  return raw;
}

void add_fake_tune(FakePlatform& f) {
  auto& p = f.platform;
  f.tune.registry = install<FakeRegistry>(p.registry);
  f.tune.services = install<FakeServices>(p.services);
  f.tune.power = install<FakePower>(p.power);
  f.tune.memory = install<FakeMemory>(p.memory);
  f.tune.facts = install<FakeFacts>(p.facts);
  f.tune.startup = install<FakeStartup>(p.startup);
  f.tune.folders = install<FakeFolders>(p.folders);
}

}  // namespace

FakePlatform make_fake_platform() {
  FakePlatform f;
  auto net = std::make_unique<FakeNet>();
  auto shell = std::make_unique<FakeShell>();
  auto host = std::make_unique<FakeServiceHost>();
  auto http = std::make_unique<FakeHttp>();
  auto loopback = std::make_unique<FakeLoopback>();
  f.http = http.get();
  f.loopback = loopback.get();
  f.platform.http = std::move(http);
  f.platform.loopback = std::move(loopback);
  f.net = net.get();
  f.shell = shell.get();
  f.service_host = host.get();
  f.platform.net = std::move(net);
  f.platform.shell = std::move(shell);
  f.platform.service_host = std::move(host);
  f.platform.process = std::make_unique<FakeProcesses>();
  // The cast matches the object made on the line above, so f.process points at the FakeProcesses
  // the platform owns.
  f.process = static_cast<FakeProcesses*>(f.platform.process.get());
  f.platform.pipe = std::make_unique<FakePipe>();
  f.pipe = static_cast<FakePipe*>(f.platform.pipe.get());
  auto desktop = std::make_unique<FakeDesktop>();
  f.desktop = desktop.get();
  f.platform.desktop = std::move(desktop);
  f.platform.routes = std::make_unique<FakeRoutes>();
  f.routes = static_cast<FakeRoutes*>(f.platform.routes.get());
  // The driver is made after the routes because it is given f.routes, which must already exist.
  f.platform.driver = std::make_unique<FakeWireGuard>(nullptr, f.routes);
  f.driver = static_cast<FakeWireGuard*>(f.platform.driver.get());
  auto child = std::make_unique<FakeChild>();
  f.child = child.get();
  f.platform.child = std::move(child);
  add_fake_tune(f);
  f.platform.trace = std::make_unique<FakeTrace>();
  f.trace = static_cast<FakeTrace*>(f.platform.trace.get());
  f.platform.wifi = std::make_unique<FakeWifi>();
  f.wifi = static_cast<FakeWifi*>(f.platform.wifi.get());
  f.platform.nic = std::make_unique<FakeNic>();
  f.nic = static_cast<FakeNic*>(f.platform.nic.get());
  return f;
}

}  // namespace trelk
