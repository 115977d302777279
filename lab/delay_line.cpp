// tk_delay IF_A IF_B MICROSECONDS
// Copies every frame between two interfaces of this network namespace, each way
// after the given delay: a userspace stand-in for netem, which this kernel lacks.
// Runs until SIGTERM or SIGINT.
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <vector>

namespace {

// Frames held per direction; beyond this a burst is dropped, like a full queue.
constexpr std::size_t kMaxQueued = 16384;
// virtio_net_hdr (10 bytes) plus the largest GSO frame a veth hands over.
constexpr std::size_t kMaxFrame = 10 + 65536 + 64;

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A packet socket on one interface, promiscuous, not seeing its own sends, and
// carrying the virtio header so that offloaded checksums and GSO survive the copy.
int open_port(const char* name) {
  const unsigned index = if_nametoindex(name);
  if (index == 0) {
    std::fprintf(stderr, "tk_delay: no interface %s\n", name);
    return -1;
  }
  int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  int on = 1;
  if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof(on)) != 0 ||
      setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof(on)) != 0) {
    std::perror("tk_delay: setsockopt");
    return -1;
  }
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("tk_delay: bind");
    return -1;
  }
  packet_mreq membership{};
  membership.mr_ifindex = static_cast<int>(index);
  membership.mr_type = PACKET_MR_PROMISC;
  setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof(membership));
  return fd;
}

struct Frame {
  std::int64_t due;
  std::vector<char> bytes;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tk_delay IF_A IF_B MICROSECONDS\n");
    return 2;
  }
  const std::int64_t delay = std::atoll(argv[3]) * 1000;
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  const int fds[2] = {open_port(argv[1]), open_port(argv[2])};
  if (fds[0] < 0 || fds[1] < 0) return 1;
  std::deque<Frame> queues[2];  // queues[i]: frames to send out of fds[i]
  std::vector<char> buffer(kMaxFrame);

  while (!g_stop) {
    const std::int64_t now = now_ns();
    for (int i = 0; i < 2; ++i) {
      while (!queues[i].empty() && queues[i].front().due <= now) {
        const auto& frame = queues[i].front().bytes;
        send(fds[i], frame.data(), frame.size(), MSG_DONTWAIT);
        queues[i].pop_front();
      }
    }
    std::int64_t wait = -1;
    for (const auto& q : queues) {
      if (!q.empty()) {
        const std::int64_t left = q.front().due - now_ns();
        wait = wait < 0 ? left : std::min(wait, left);
      }
    }
    pollfd polls[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    timespec timeout{0, 0};
    if (wait > 0)
      timeout = {static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    const int n = ppoll(polls, 2, wait < 0 ? nullptr : &timeout, nullptr);
    if (n < 0 && errno != EINTR) return 1;
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      for (;;) {
        ssize_t got = recv(fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got <= 0) break;
        auto& out = queues[1 - i];
        if (out.size() >= kMaxQueued) continue;
        out.push_back({now_ns() + delay, std::vector<char>(buffer.begin(), buffer.begin() + got)});
      }
    }
  }
  return 0;
}
