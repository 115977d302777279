#pragma once
// In-memory service pipe: scripted connect outcomes and a scripted server for the
// client side, and a scripted accepted client for the server side.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pipe_port.hpp"

namespace trelk {

class FakePipe final : public PipePort {
 public:
  // Outcomes of connect() in order; once used up every connect gets `then`.
  std::deque<ConnectStatus> script;
  ConnectStatus then = ConnectStatus::Unreachable;
  // The server behind a connection: the request bytes in, the reply bytes out.
  std::function<std::string(const std::string& request)> server;
  // The server takes the request and never answers: a read with a deadline then
  // fails as it would once the deadline passed (without one it would wait forever,
  // so the fake fails it too and records "read without deadline").
  bool server_silent = false;
  // Compare paths as Windows does (ASCII case folding is enough for the fake).
  bool fold_case = false;
  std::string listen_error = "no listener in the fake pipe";

  Result<std::unique_ptr<PipeListener>> listen() override;
  Connected connect() override;
  std::string comparable_path(const std::string& path) override;
  std::string endpoint() const override { return "fake"; }

  // "connect busy", "connect unreachable", "connect", "request {...}\n"
  std::vector<std::string> transcript() const;
  void record(std::string line);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> transcript_;
};

// One accepted client with scripted input.
class FakePipeClient final : public PipeClient {
 public:
  std::vector<std::string> chunks;  // what each read() returns, in order
  bool fail_after_chunks = false;   // then a read error instead of the end of stream
  Result<std::string> peer = std::string("/opt/trelk/trelk");

  std::string written;
  std::size_t bytes_read = 0;
  int finished = 0;
  int closed_now = 0;
  PipeDeadline deadline;  // the latest one set
  int deadlines_set = 0;

  std::optional<std::size_t> read(char* buffer, std::size_t size) override;
  bool write_all(std::string_view bytes) override;
  Result<std::string> peer_image_path() override { return peer; }
  void set_deadline(PipeDeadline d) override {
    deadline = d;
    ++deadlines_set;
  }
  void finish() override { ++finished; }
  void close_now() override { ++closed_now; }

 private:
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

}  // namespace trelk
