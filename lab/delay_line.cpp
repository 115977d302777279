// tk_delay IF_A IF_B MICROSECONDS [--loss-file FILE] [--seed N]
// Copies every frame between two interfaces of this network namespace, each way
// after the given delay: a userspace stand-in for netem, which this kernel lacks.
// Runs until SIGTERM or SIGINT.
//
// Loss: FILE holds two percentages, "A B" (decimals allowed): A of the frames
// that arrive on IF_A (going out of IF_B) are dropped, B of those the other way.
// It is read at start and again on every SIGUSR1, so a running line changes its
// loss without losing its queues. The drops come from a generator seeded with N
// (default 1), so a run with the same traffic drops the same frames.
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
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

// Frames held per direction; beyond this a burst is dropped, like a full queue.
constexpr std::size_t kMaxQueued = 16384;
// virtio_net_hdr (10 bytes) plus the largest GSO frame a veth hands over.
constexpr std::size_t kMaxFrame = 10 + 65536 + 64;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
void on_signal(int) {
  g_stop = 1;
}
void on_reload(int) {
  g_reload = 1;
}

// Drop chances per direction, index i: frames that arrived on interface i.
struct Loss {
  double chance[2] = {0, 0};
};

// The frame behind the virtio header carries IPv4 (EtherType 0x0800).
bool is_ipv4(const char* frame, ssize_t size) {
  constexpr ssize_t kType = 10 + 12;  // virtio_net_hdr, then two MAC addresses
  return size >= kType + 2 && static_cast<unsigned char>(frame[kType]) == 0x08 &&
         frame[kType + 1] == 0x00;
}

// A missing or unreadable file means no loss; a percentage outside 0..100 is
// clamped, so a typo never stops the line.
Loss read_loss(const std::string& path) {
  Loss loss;
  if (path.empty()) return loss;
  std::ifstream in(path);
  double a = 0, b = 0;
  if (!(in >> a >> b)) return loss;
  loss.chance[0] = std::clamp(a, 0.0, 100.0) / 100.0;
  loss.chance[1] = std::clamp(b, 0.0, 100.0) / 100.0;
  return loss;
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
  std::string loss_file;
  std::uint64_t seed = 1;
  bool usage_ok = argc >= 4;
  for (int i = 4; usage_ok && i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      usage_ok = false;
    } else if (flag == "--loss-file") {
      loss_file = argv[i + 1];
    } else if (flag == "--seed") {
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    } else {
      usage_ok = false;
    }
  }
  if (!usage_ok) {
    std::fprintf(stderr, "usage: tk_delay IF_A IF_B MICROSECONDS [--loss-file FILE] [--seed N]\n");
    return 2;
  }
  const std::int64_t delay = std::atoll(argv[3]) * 1000;
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  // The signals are taken only inside ppoll, so a reload or stop that comes while
  // frames are being copied is seen at the next wait, never lost.
  sigset_t blocked, during_wait;
  sigemptyset(&blocked);
  for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&blocked, s);
  sigprocmask(SIG_BLOCK, &blocked, &during_wait);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = on_reload;
  sigaction(SIGUSR1, &action, nullptr);
  Loss loss = read_loss(loss_file);
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  const int fds[2] = {open_port(argv[1]), open_port(argv[2])};
  if (fds[0] < 0 || fds[1] < 0) return 1;
  std::deque<Frame> queues[2];  // queues[i]: frames to send out of fds[i]
  std::vector<char> buffer(kMaxFrame);

  while (!g_stop) {
    if (g_reload) {
      g_reload = 0;
      loss = read_loss(loss_file);
    }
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
    const int n = ppoll(polls, 2, wait < 0 ? nullptr : &timeout, &during_wait);
    if (n < 0 && errno != EINTR) return 1;
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      for (;;) {
        ssize_t got = recv(fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got <= 0) break;
        // One draw per IPv4 frame, also at 0 %, so that the drops under one setting
        // do not depend on what was set before. ARP always passes: a lost ARP
        // answer would stall a neighbour for a second and turn random loss into
        // bursts.
        if (is_ipv4(buffer.data(), got) && unit(random) < loss.chance[i]) continue;
        auto& out = queues[1 - i];
        if (out.size() >= kMaxQueued) continue;
        out.push_back({now_ns() + delay, std::vector<char>(buffer.begin(), buffer.begin() + got)});
      }
    }
  }
  return 0;
}
