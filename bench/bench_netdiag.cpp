// sys_connection's routine (link dump, nl80211 lookup, the decision) against a bare
// RTM_GETLINK dump that only counts the links, in the same run.
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "net/survey.hpp"
#include "platform/linux/net_linux.hpp"
#include "platform/linux/netlink_linux.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double median_us(F body, int rounds) {
  std::vector<double> samples;
  samples.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    body();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

}  // namespace

int main() {
  using namespace trelk;
  constexpr int kRounds = 2000;
  LinuxNet net;
  volatile std::size_t sink = 0;
  auto bare = [&] {
    ifinfomsg query{};
    query.ifi_family = AF_UNSPEC;
    std::size_t links = 0;
    linux_nl::dump(RTM_GETLINK, &query, sizeof(query), [&](const nlmsghdr*) { ++links; });
    sink = links;
  };
  auto routine = [&] { sink = connection_kind(net.interface_table()).ok(); };
  // Warm both paths first.
  median_us(bare, 50);
  median_us(routine, 50);
  const double reference = median_us(bare, kRounds);
  const double measured = median_us(routine, kRounds);
  (void)sink;
  std::printf("sys_connection: %.1f us per call, bare RTM_GETLINK dump %.1f us; ratio %.2f\n",
              measured, reference, measured / reference);
  return 0;
}
