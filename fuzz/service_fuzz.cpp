// Request decoding and dispatch of the service pipe, fed arbitrary bytes the way a
// client would send them (split over several reads), and the client's reading of
// an arbitrary reply. Every request must get exactly one well-formed reply line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/fake/fake_pipe.hpp"
#include "service/protocol.hpp"
#include "service/server.hpp"

namespace trelk {
namespace {

class StubShell final : public ShellPort {
 public:
  bool is_elevated() override { return false; }
  Result<std::string> executable_path() override { return std::string("/opt/trelk/trelk"); }
  bool relaunch_elevated(const std::string&) override { return false; }
  std::optional<std::string> env(const char*) override { return std::nullopt; }
  void open_url(const std::string&) override {}
};

// Operations that succeed and echo what they were given, so every dispatch path
// builds a reply from fuzzed input.
ServiceOps echo_ops() {
  ServiceOps ops = not_built_ops();
  ops.tunnel_up = [](const Json& config) { return OpResult(Json{{"config", config}}); };
  ops.tunnel_add = [](const std::vector<std::string>& ips) {
    return OpResult(Json{{"added", ips}});
  };
  ops.nic_restore = [](const Json& snapshot) { return OpResult(Json{{"seen", snapshot.size()}}); };
  ops.start_services = [](const std::vector<std::string>& names) {
    return OpResult(Json{{"names", names}});
  };
  return ops;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace
}  // namespace trelk

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trelk;
  static StubShell shell;
  static FakePipe pipe;
  static const ServiceOps ops = echo_ops();
  if (size == 0) return 0;

  // The first byte picks how the bytes are cut into reads.
  std::size_t piece = 1 + data[0] % 97;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  FakePipeClient client;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    client.chunks.push_back(bytes.substr(at, piece));
  }
  client.fail_after_chunks = data[0] & 0x80;
  ServiceContext context{pipe, shell, ops};
  handle_client(client, context);

  check(client.finished == 1);
  check(client.bytes_read <= kMaxRequestBytes);
  const std::string& reply = client.written;
  check(!reply.empty() && reply.back() == '\n' && reply.find('\n') == reply.size() - 1);
  auto parsed = parse_json(std::string_view(reply).substr(0, reply.size() - 1));
  check(parsed && parsed->is_object());
  auto ok = parsed->find("ok");
  check(ok != parsed->end() && ok->is_boolean());
  auto error = parsed->find("error");
  check(ok->get<bool>() == (error == parsed->end()));
  if (error != parsed->end()) check(error->is_string());

  // The same bytes as a reply, read by the client routine and by a caller.
  FakePipe server;
  server.then = ConnectStatus::Connected;
  server.server = [&](const std::string&) { return bytes; };
  auto answer = service_call(server, Json{{"op", "ping"}});
  if (answer) (void)read_reply(*answer);
  return 0;
}
