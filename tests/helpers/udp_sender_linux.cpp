// Sends UDP datagrams for the network monitor's tests, then waits to be killed so
// that it stays in the process list.
// Usage: udp_sender [--netns NAME] ADDRESS PORT COUNT SIZE INTERVAL_MS
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--netns") {
    int ns = ::open(("/run/netns/" + args[1]).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return std::perror("setns"), 2;
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 5)
    return std::fputs("usage: udp_sender [--netns NAME] ADDRESS PORT COUNT SIZE INTERVAL_MS\n",
                      stderr),
           2;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(args[1].c_str())));
  if (::inet_pton(AF_INET, args[0].c_str(), &to.sin_addr) != 1) return 2;
  int count = std::atoi(args[2].c_str());
  std::vector<char> payload(static_cast<std::size_t>(std::atoi(args[3].c_str())), 'x');
  int interval_ms = std::atoi(args[4].c_str());
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return std::perror("socket"), 2;
  for (int i = 0; i < count; ++i) {
    if (::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to) < 0) {
      return std::perror("sendto"), 3;
    }
    if (interval_ms > 0) ::usleep(static_cast<useconds_t>(interval_ms) * 1000);
  }
  std::puts("sent");
  std::fflush(stdout);
  for (;;) ::pause();
}
