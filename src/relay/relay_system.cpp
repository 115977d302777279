/*
 * Applies the relay's state to the host: an nftables table that filters and masquerades peer
 * traffic, and the wireguard-go process that carries the tunnel. run_program spawns a tool, feeds
 * its stdin and returns its exit status. Firewall builds the whole ruleset from the peer map and
 * pipes it to nft. WireGuardDevice starts wireguard-go, configures it over its UAPI socket, and
 * later adds or removes single peers on that socket. add_peer and remove_peer reach the socket
 * that start waits for, so start must succeed first, and stop ends the child that start spawned.
 */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

#include "relay/relay_system.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/base64.hpp"
#include "wg/addressing.hpp"

// Passed to posix_spawnp so children inherit the relay's environment, including the PATH used to
// find nft, ip and wireguard-go.
extern char** environ;

namespace trelk::relay {
namespace {

// The blocks is_public_ipv4 refuses, as nftables intervals.
constexpr const char* kNotPublic =
    "0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, "
    "192.0.0.0/24, 192.0.2.0/24, 192.168.0.0/16, 198.51.100.0/24, 203.0.113.0/24, "
    "224.0.0.0/3";

bool per_game(const PeerRecord& record) {
  // Only a boolean true counts; a missing key, false or any other type means not per-game.
  auto it = record.data.find("perGame");
  return it != record.data.end() && it->is_boolean() && it->get<bool>();
}

// The group prefixes as one nftables list; each was checked as a prefix here.
std::string group_elements(const Json& groups) {
  std::set<std::string> prefixes;
  for (const auto& [name, list] : groups.items()) {
    for (const Json& prefix : list) {
      if (prefix.is_string() && parse_prefix(prefix.get<std::string>())) {
        prefixes.insert(prefix.get<std::string>());
      }
    }
  }
  std::string out;
  for (const auto& p : prefixes) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

int run_program(const std::vector<std::string>& args, const std::string& input) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 below still gives the child the read
  // end as stdin, because the duplicated descriptor does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  // argv needs mutable char pointers, so they point into a local copy of the arguments.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its read end so the child is the only reader; once the child exits, further
  // writes fail instead of blocking.
  close(fds[0]);
  if (spawned != 0) {
    close(fds[1]);
    return -1;
  }
  // nft reads a ruleset of a few kilobytes; a pipe holds 64 KiB, and a write to a
  // reader that already failed gives EPIPE, which the ignored SIGPIPE turns into -1.
  std::size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(fds[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fds[1]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // Returns the exit code, or -1 when spawning or waiting failed or the child did not exit
  // normally, such as death by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Firewall::peer_address(const PeerRecord& record) const {
  return config_.subnet + "." + std::to_string(record.host);
}

// In the forward chain, traffic in from the tunnel to a not_public address is dropped before any
// accept; then group prefixes, allowed pairs and per-game peers are accepted, and all other tunnel
// traffic is dropped. Into the tunnel, only established or related replies pass. Postrouting
// masquerades the subnet's traffic leaving by any other interface. A set with no elements gets no
// elements clause.
std::string Firewall::ruleset(const std::map<PeerKey, PeerRecord>& peers) const {
  std::string allowed, open;
  for (const auto& [key, record] : peers) {
    if (per_game(record)) open += (open.empty() ? "" : ", ") + peer_address(record);
    for (const std::string& ip : record.allowed) {
      allowed += (allowed.empty() ? "" : ", ") + peer_address(record) + " . " + ip;
    }
  }
  const std::string& wg = config_.interface_name;
  std::string groups = group_elements(groups_);
  // "table … {}" then "delete table": the delete never fails, and the whole file
  // is one transaction, so the old table stays until the new one is complete.
  return "table ip trelk_relay {}\n"
         "delete table ip trelk_relay\n"
         "table ip trelk_relay {\n"
         "  set not_public { type ipv4_addr; flags interval; elements = { " +
         std::string(kNotPublic) +
         " } }\n"
         "  set groups { type ipv4_addr; flags interval; auto-merge;" +
         (groups.empty() ? "" : " elements = { " + groups + " }") +
         " }\n"
         "  set allowed { type ipv4_addr . ipv4_addr;" +
         (allowed.empty() ? "" : " elements = { " + allowed + " }") +
         " }\n"
         "  set open { type ipv4_addr;" +
         (open.empty() ? "" : " elements = { " + open + " }") +
         " }\n"
         "  chain forward {\n"
         "    type filter hook forward priority filter; policy accept;\n"
         "    iifname \"" +
         wg +
         "\" ip daddr @not_public drop\n"
         "    iifname \"" +
         wg +
         "\" ip daddr @groups accept\n"
         "    iifname \"" +
         wg +
         "\" ip saddr . ip daddr @allowed accept\n"
         "    iifname \"" +
         wg +
         "\" ip saddr @open accept\n"
         "    iifname \"" +
         wg +
         "\" drop\n"
         "    oifname \"" +
         wg +
         "\" ct state established,related accept\n"
         "    oifname \"" +
         wg +
         "\" drop\n"
         "  }\n"
         "  chain postrouting {\n"
         "    type nat hook postrouting priority srcnat; policy accept;\n"
         "    ip saddr " +
         config_.subnet + ".0/24 oifname != \"" + wg +
         "\" masquerade\n"
         "  }\n"
         "}\n";
}

std::string Firewall::apply(const std::map<PeerKey, PeerRecord>& peers) const {
  // The whole ruleset goes to nft on stdin as one file, so a refused ruleset leaves the old table
  // in place.
  return run_program({"nft", "-f", "-"}, ruleset(peers)) == 0 ? "" : "nft refused the ruleset";
}

std::string Firewall::remove() const {
  // The same create-then-delete pair succeeds whether or not the table exists.
  return run_program({"nft", "-f", "-"},
                     "table ip trelk_relay {}\ndelete table ip trelk_relay\n") == 0
             ? ""
             : "nft could not remove the table";
}

std::string WireGuardDevice::socket_path() const {
  return "/var/run/wireguard/" + config_.interface_name + ".sock";
}

std::string WireGuardDevice::start(const std::string& private_key_base64,
                                   const std::map<PeerKey, PeerRecord>& peers) {
  auto private_key = decode_key(private_key_base64);
  if (!private_key) return "bad WireGuard key";
  // A non-empty TRELK_WIREGUARD_GO names the program to run; otherwise wireguard-go is found on
  // PATH.
  const char* program = std::getenv("TRELK_WIREGUARD_GO");
  // A relay killed outright leaves its wireguard-go running; deleting the link
  // ends it, and the new one then clears the stale UAPI socket.
  if (access(("/sys/class/net/" + config_.interface_name).c_str(), F_OK) == 0) {
    run_program({"ip", "link", "delete", config_.interface_name});
  }
  // -f keeps wireguard-go in the foreground, so it stays this process's child and stop can signal
  // and reap it.
  std::vector<std::string> args = {program && *program ? program : "wireguard-go", "-f",
                                   config_.interface_name};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its output goes to a file: a closed pipe would kill it with SIGPIPE.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The log is opened for appending, with mode 0600, as stdout, and stderr is made a copy of it.
  posix_spawn_file_actions_addopen(&actions, 1, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int spawned = posix_spawnp(&child_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    child_ = -1;
    return "cannot start " + args[0];
  }
  // The UAPI socket appears only once wireguard-go is ready, so this polls every 10 ms for up to
  // 10 seconds, returning early with the log path if the child exits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  struct stat info {};
  while (stat(socket_path().c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) {
    int status = 0;
    if (waitpid(child_, &status, WNOHANG) == child_) {
      child_ = -1;
      return "wireguard-go ended at start; see " + log_path_;
    }
    if (std::chrono::steady_clock::now() > deadline) return "wireguard-go did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  PeerKey raw(private_key->begin(), private_key->end());
  std::string request = "set=1\nprivate_key=" + key_hex(raw) +
                        "\nlisten_port=" + std::to_string(config_.port) + "\nreplace_peers=true\n";
  for (const auto& [key, record] : peers) {
    request += "public_key=" + key_hex(key) +
               "\nreplace_allowed_ips=true\nallowed_ip=" + config_.subnet + "." +
               std::to_string(record.host) + "/32\n";
  }
  if (auto why = UapiBackend(socket_path()).set(request + "\n"); !why.empty()) return why;
  if (run_program({"ip", "address", "replace", config_.subnet + ".1/24", "dev",
                   config_.interface_name}) != 0 ||
      run_program({"ip", "link", "set", config_.interface_name, "up"}) != 0) {
    return "cannot set the address of " + config_.interface_name;
  }
  return "";
}

void WireGuardDevice::stop() {
  // A child_ of zero or below means nothing was started or the child already ended, so stop can be
  // called more than once.
  if (child_ <= 0) return;
  kill(child_, SIGTERM);
  // waitpid reaps the child, so it does not linger as a zombie.
  waitpid(child_, nullptr, 0);
  child_ = -1;
}

std::string WireGuardDevice::add_peer(const PeerKey& key, const std::string& address) {
  return UapiBackend(socket_path()).add_peer(key, address);
}

std::string WireGuardDevice::remove_peer(const PeerKey& key) {
  // remove=true after the peer's public_key deletes only that peer; the blank line ends the
  // request.
  return UapiBackend(socket_path()).set("set=1\npublic_key=" + key_hex(key) + "\nremove=true\n\n");
}

}  // namespace trelk::relay
