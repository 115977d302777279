#pragma once
// A small HTTP server on loopback inside a Windows test.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trelk::test {

// Answers each connection with the next of `replies` (the last one again once
// they run out) and keeps the raw requests it read.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string reply)
      : LoopbackServer(std::vector<std::string>{std::move(reply)}) {}
  explicit LoopbackServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    int len = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    closesocket(listener_);  // ends accept()
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Replaces the answers (those that name the server's own address come after it).
  void reply_with(std::vector<std::string> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::string request;
      char buffer[4096];
      // Read the head, then as much body as Content-Length says.
      std::size_t want = std::string::npos;
      while (want == std::string::npos || request.size() < want) {
        int n = recv(c, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, n);
        auto end = request.find("\r\n\r\n");
        if (end != std::string::npos && want == std::string::npos) {
          std::size_t length = 0;
          auto at = request.find("Content-Length: ");
          if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 16));
          want = end + 4 + length;
        }
      }
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        reply = replies_[std::min(requests_.size(), replies_.size()) - 1];
      }
      send(c, reply.data(), static_cast<int>(reply.size()), 0);
      closesocket(c);
    }
  }
  std::vector<std::string> replies_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace trelk::test
