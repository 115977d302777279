#include "lab_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>
#include <sstream>

namespace trelk::lab {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += {digits[digest[i] >> 4], digits[digest[i] & 15]};
  return out;
}

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_text_file_atomic(const std::string& path, const std::string& text) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

std::multimap<std::string, std::string> parse_options(int argc, char** argv,
                                                      const std::vector<std::string>& flags) {
  std::multimap<std::string, std::string> out;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (!name.starts_with("--")) continue;
    name = name.substr(2);
    bool flag = std::find(flags.begin(), flags.end(), name) != flags.end();
    if (flag || i + 1 >= argc) {
      out.emplace(name, "");
    } else {
      out.emplace(name, argv[++i]);
    }
  }
  return out;
}

std::optional<std::string> option(const std::multimap<std::string, std::string>& options,
                                  const std::string& name) {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

bool split_host_port(const std::string& text, std::string& host, int& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (...) {
    return false;
  }
  return port >= 0 && port <= 65535;
}

namespace {

std::uint16_t checksum(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

std::optional<double> ping_ms(const std::string& address, int timeout_ms) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return std::nullopt;
  bool raw = false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    // A new namespace (and some hosts) allow no ping sockets: a raw one works as root.
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (fd < 0) return std::nullopt;
  const std::uint16_t id = static_cast<std::uint16_t>(getpid());
  std::uint8_t packet[16] = {
      ICMP_ECHO, 0, 0, 0, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 1};
  std::uint16_t sum = checksum(packet, sizeof(packet));
  packet[2] = static_cast<std::uint8_t>(sum >> 8);
  packet[3] = static_cast<std::uint8_t>(sum);
  auto start = std::chrono::steady_clock::now();
  if (sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0) {
    close(fd);
    return std::nullopt;
  }
  auto deadline = start + std::chrono::milliseconds(timeout_ms);
  std::optional<double> result;
  while (!result) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    std::uint8_t reply[1500];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd, reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0 || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
    std::size_t offset = raw ? static_cast<std::size_t>((reply[0] & 0x0f) * 4) : 0;
    if (static_cast<std::size_t>(n) < offset + 8 || reply[offset] != ICMP_ECHOREPLY) continue;
    // A ping socket rewrites the id to its port; a raw socket sees every reply.
    if (raw && ((reply[offset + 4] << 8) | reply[offset + 5]) != id) continue;
    result =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  close(fd);
  return result;
}

std::string error_body(const std::string& error, const std::string& message) {
  return to_text(Json{{"error", error}, {"message", message}});
}

sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

int bind_server(httplib::Server& server, const std::string& where) {
  std::string host;
  int port = 0;
  if (!split_host_port(where, host, port)) return -1;
  if (port == 0) return server.bind_to_any_port(host);
  return server.bind_to_port(host, port) ? port : -1;
}

void serve_until_stopped(const std::string& name, const std::vector<httplib::Server*>& servers,
                         const std::vector<int>& ports, const std::optional<std::string>& port_file,
                         const sigset_t& stop_signals) {
  std::vector<std::thread> threads;
  for (auto* svr : servers) threads.emplace_back([svr] { svr->listen_after_bind(); });
  for (auto* svr : servers) {
    while (!svr->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string listed;
  for (int port : ports) listed += (listed.empty() ? "" : " ") + std::to_string(port);
  if (port_file) write_text_file_atomic(*port_file, listed + "\n");
  std::cout << name << ": listening on " << listed << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  for (auto* svr : servers) svr->stop();
  std::cout.flush();
  std::_Exit(0);
}

}  // namespace trelk::lab
