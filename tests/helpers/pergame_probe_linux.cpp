// The game's side of the per-game routing cases: a server on the game host that
// answers every UDP datagram and TCP connection with the address it came from,
// and a client that reports what the server saw (and its own source address).
//   pergame_probe serve ADDRESS PORT   (UDP answers come from ADDRESS only when the
//                                      socket is bound to it, so it is)
//   pergame_probe udp|udp-connected|tcp|child ADDRESS PORT
//   pergame_probe early ADDRESS PORT   socket first, "socket" printed, then waits
//                                      for a line on stdin before it sends
//   pergame_probe udp6 ADDRESS6 PORT   "sent", or "error ERRNO"
// A client prints "SEEN LOCAL" (LOCAL "-" where the socket has none of its own).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

sockaddr_in address_of(const char* ip, const char* port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  inet_pton(AF_INET, ip, &to.sin_addr);
  return to;
}

std::string text_of(const sockaddr_in& a) {
  char buffer[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, buffer, sizeof buffer);
  return buffer;
}

std::string local_of(int fd) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 || a.sin_addr.s_addr == 0) {
    return "-";
  }
  return text_of(a);
}

int serve(const char* address, const char* port) {
  const sockaddr_in any = address_of(address, port);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(udp, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      bind(tcp, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || listen(tcp, 16) != 0) {
    return std::perror("bind"), 2;
  }
  std::puts("ready");
  std::fflush(stdout);
  pollfd fds[2] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    if (fds[0].revents & POLLIN) {
      char buffer[1500];
      if (recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length) >=
          0) {
        const std::string seen = text_of(from);
        sendto(udp, seen.data(), seen.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
    if (fds[1].revents & POLLIN) {
      length = sizeof from;
      int c = accept(tcp, reinterpret_cast<sockaddr*>(&from), &length);
      if (c >= 0) {
        const std::string seen = text_of(from);
        [[maybe_unused]] auto n = write(c, seen.data(), seen.size());
        close(c);
      }
    }
  }
}

// A datagram to the server and its answer, a few tries (the first packet on a new
// path may wait for ARP); "SEEN LOCAL" or "error WHAT".
std::string ask_udp(int fd, const sockaddr_in& to, bool connected) {
  timeval wait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (connected && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return std::string("error ") + strerrorname_np(errno);
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    const ssize_t sent =
        connected ? send(fd, "?", 1, 0)
                  : sendto(fd, "?", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) return std::string("error ") + strerrorname_np(errno);
    char buffer[64];
    const ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
    if (n > 0) return std::string(buffer, static_cast<std::size_t>(n)) + " " + local_of(fd);
  }
  return "error no answer";
}

std::string ask_tcp(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return std::string("error ") + strerrorname_np(errno);
  }
  char buffer[64];
  const ssize_t n = read(fd, buffer, sizeof buffer - 1);
  std::string out = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) + " " + local_of(fd)
                          : "error no answer";
  close(fd);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc != 4) return std::fputs("usage: see the source\n", stderr), 2;
  if (mode == "serve") return serve(argv[2], argv[3]);
  if (argc != 4) return std::fputs("usage: see the source\n", stderr), 2;
  if (mode == "udp6") {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<std::uint16_t>(std::atoi(argv[3])));
    inet_pton(AF_INET6, argv[2], &to.sin6_addr);
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    const bool sent = sendto(fd, "?", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
    std::puts(sent ? "sent" : (std::string("error ") + strerrorname_np(errno)).c_str());
    return 0;
  }
  const sockaddr_in to = address_of(argv[2], argv[3]);
  if (mode == "udp" || mode == "udp-connected") {
    std::puts(ask_udp(socket(AF_INET, SOCK_DGRAM, 0), to, mode == "udp-connected").c_str());
  } else if (mode == "tcp") {
    std::puts(ask_tcp(to).c_str());
  } else if (mode == "child") {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      std::puts(ask_udp(socket(AF_INET, SOCK_DGRAM, 0), to, false).c_str());
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  } else if (mode == "early") {
    int early = socket(AF_INET, SOCK_DGRAM, 0);
    std::puts("socket");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    // The socket made before the move, then one made after it.
    std::puts(ask_udp(early, to, false).c_str());
    std::puts(ask_udp(socket(AF_INET, SOCK_DGRAM, 0), to, false).c_str());
  } else {
    return std::fputs("unknown mode\n", stderr), 2;
  }
  return 0;
}
