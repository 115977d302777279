#pragma once
// A stand-in for the kernel's WireGuard netlink interfaces on socketpairs: the
// family look-up, links made and removed over rtnetlink, devices set and dumped
// over generic netlink, with the kernel's attribute checks, its way of splitting
// a dump (a peer may go on in the next message) and its error answers. Lets the
// kernel driver's real send and receive code run where the kernel has no module.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <linux/netlink.h>

#include "platform/linux/wg_kernel_linux.hpp"

namespace trelk::testing_wg {

using Key = std::array<std::uint8_t, 32>;

struct FakeAllowedIp {
  std::uint16_t family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> address{};
  std::uint8_t cidr = 0;
  auto operator<=>(const FakeAllowedIp&) const = default;
};

struct FakePeer {
  Key public_key{};
  Key preshared_key{};
  std::vector<std::uint8_t> endpoint;  // the sockaddr as given, or empty
  std::uint16_t keepalive = 0;
  std::vector<FakeAllowedIp> allowed;  // in insertion order, as the kernel keeps them
  std::uint64_t rx = 0, tx = 0;
  std::int64_t handshake_sec = 0, handshake_nsec = 0;
};

struct FakeDevice {
  std::string name;
  unsigned index = 0;
  bool up = false;
  std::optional<Key> private_key;
  std::uint16_t listen_port = 0;
  std::vector<FakePeer> peers;  // in creation order
};

// One WG_CMD_SET_DEVICE as it arrived.
struct SetSeen {
  bool replace_peers = false;
  std::vector<std::uint32_t> peer_flags;  // per peer nest, in order
};

class FakeWgKernel {
 public:
  FakeWgKernel() = default;
  ~FakeWgKernel();
  FakeWgKernel(const FakeWgKernel&) = delete;
  FakeWgKernel& operator=(const FakeWgKernel&) = delete;

  // Each call is one socket: a socketpair whose other end a thread of ours serves
  // until the driver closes its end.
  NetlinkOpener opener();

  // Knobs; set them before the driver runs.
  bool has_family = true;
  std::size_t dump_message_size = 4096;  // a dump message never grows past this
  int fail_sets_with = 0;                // an errno every set answers, or 0

  std::optional<FakeDevice> device(const std::string& name);
  std::vector<SetSeen> sets();
  // Every request seen without a reply, e.g. a GET_DEVICE that was not a dump.
  int refused();

  static constexpr std::uint16_t kFamilyId = 0x1d;

 private:
  void serve(int fd, int protocol);
  std::vector<std::vector<char>> answer(int protocol, const nlmsghdr* request);
  std::vector<std::vector<char>> answer_route(const nlmsghdr* request);
  std::vector<std::vector<char>> answer_genl(const nlmsghdr* request);
  int set_device(const nlmsghdr* request);
  std::vector<std::vector<char>> dump_device(const nlmsghdr* request);
  FakeDevice* find(const nlmsghdr* request, int& error);

  std::mutex mutex_;
  std::map<unsigned, FakeDevice> devices_;
  unsigned next_index_ = 40;
  std::vector<SetSeen> sets_;
  int refused_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace trelk::testing_wg
