// What a crashed run left of its tunnel: the link, the wireguard-go behind it and
// the routes it made (the relay's host route outlives the link).
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/linux/fd_linux.hpp"
#include "platform/linux/netlink_linux.hpp"
#include "platform/linux/tunnel_linux.hpp"
#include "platform/linux/wg_kernel_linux.hpp"

namespace trelk {

namespace {

std::string read_link(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer));
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The parent of `pid` (the 4th field of /proc/PID/stat), or 0.
pid_t parent_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 1));
  std::string state;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// The pid of whoever serves the tunnel's UAPI socket, or 0 when nothing does.
pid_t uapi_server(const std::string& name) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/var/run/wireguard/" + name + ".sock";
  if (!fd.valid() || path.size() >= sizeof(address.sun_path)) return 0;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 0;
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return 0;
  return peer.pid;
}

bool same_network_namespace(pid_t pid) {
  struct stat theirs {
  }, ours{};
  return ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &theirs) == 0 &&
         ::stat("/proc/thread-self/ns/net", &ours) == 0 && theirs.st_dev == ours.st_dev &&
         theirs.st_ino == ours.st_ino;
}

bool started_by_running_trelk(pid_t pid) {
  const pid_t parent = parent_of(pid);
  const std::string own = read_link("/proc/self/exe");
  return parent > 1 && !own.empty() && read_link("/proc/" + std::to_string(parent) + "/exe") == own;
}

// A wireguard-go for `name` in this network namespace that a running trelk started
// and that does not serve its socket yet: between creating the link and listening
// it is still that trelk's bring-up, not a leftover.
bool starting_tunnel(const std::string& name) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file("/proc/" + pid_text + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // As the driver library starts it: "wireguard-go", "-f", the name.
    if (cmdline != std::string("wireguard-go\0-f\0", 16) + name + '\0') continue;
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (same_network_namespace(pid) && started_by_running_trelk(pid)) return true;
  }
  return false;
}

// Whether a running process holds the kernel link `name` (see
// kernel_link_lock_path); this process included.
bool kernel_link_held(const std::string& name) {
  Fd fd(::open(kernel_link_lock_path(name).c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

void delete_link(unsigned index) {
  ifinfomsg link{};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = static_cast<int>(index);
  linux_nl::request(RTM_DELLINK, NLM_F_ACK, &link, sizeof(link), [](const nlmsghdr*) {});
}

// Every IPv4 route of the main table marked as ours. A dumped route, sent back
// whole as RTM_DELROUTE, names exactly that route.
void delete_our_routes() {
  std::vector<std::vector<char>> ours;
  rtmsg filter{};
  filter.rtm_family = AF_INET;
  linux_nl::dump(RTM_GETROUTE, &filter, sizeof(filter), [&](const nlmsghdr* header) {
    if (header->nlmsg_type != RTM_NEWROUTE) return;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    if (route->rtm_protocol != kTrelkRouteProtocol || route->rtm_table != RT_TABLE_MAIN) return;
    const char* body = static_cast<const char*>(NLMSG_DATA(header));
    ours.emplace_back(body, body + (header->nlmsg_len - NLMSG_HDRLEN));
  });
  for (const auto& route : ours) {
    linux_nl::request(RTM_DELROUTE, NLM_F_ACK, route.data(), route.size(), [](const nlmsghdr*) {});
  }
}

}  // namespace

bool remove_stale_tunnel(const std::string& name) {
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) {
    // No link: nothing runs the tunnel here, but the relay's host route
    // outlives the link of a killed run.
    delete_our_routes();
    return false;
  }
  // UAPI socket names are shared by every network namespace: only a
  // wireguard-go in this one serves this link.
  pid_t holder = uapi_server(name);
  if (holder > 0 && !same_network_namespace(holder)) holder = 0;
  if (holder == 0 && (starting_tunnel(name) || kernel_link_held(name))) return false;
  if (holder > 0) {
    // A wireguard-go whose parent is a running trelk belongs to a live tunnel
    // (the desktop application's, when it brought one up itself).
    if (started_by_running_trelk(holder)) return false;
    ::kill(holder, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!gone(holder) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone(holder)) ::kill(holder, SIGKILL);
  }
  if (::if_nametoindex(name.c_str()) == index) delete_link(index);
  delete_our_routes();
  return true;
}

}  // namespace trelk
