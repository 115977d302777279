#pragma once
// The service's side of the pipe: who is admitted, how one client is served, and
// the accept loop that gives every client its own thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/pipe_port.hpp"
#include "platform/shell_port.hpp"
#include "service/ops.hpp"

namespace trelk {

// What every client thread needs. All of it outlives the server.
struct ServiceContext {
  PipePort& pipe;
  ShellPort& shell;  // the service's own executable path
  const ServiceOps& ops;
};

// True exactly when the client runs this very executable: both paths known and
// equal in the pipe's comparable form (case-insensitive on Windows, byte-exact on
// Linux). A copy of the program in another folder is not trusted.
bool is_trusted_client(PipeClient& client, const ServiceContext& context);

// Serves one connection and ends it: untrusted clients get "untrusted client"
// without a byte being read; others get the reply to their request line. The
// connection is finished whatever happened; a failed reply write is dropped.
void handle_client(PipeClient& client, const ServiceContext& context);

// The accept loop on its own thread: a fresh instance waits as soon as a client is
// handed to its thread. Creation failures are retried once a second, for ever.
class PipeServer {
 public:
  PipeServer(std::unique_ptr<PipeListener> listener, const ServiceContext& context);
  // Stops accepting and waits for the clients being served.
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // For tests and benchmarks; the service never stops its server, its process
  // ends with the server still running.
  void stop();

  // Blocks until the accept loop ends: after stop(), or when no thread could be
  // started for a client (then the server has stopped for good).
  void wait();

  std::size_t clients_served() const { return served_.load(); }

 private:
  void accept_loop();
  void client_done();
  std::unique_ptr<PipeListener> listener_;
  ServiceContext context_;
  std::atomic<std::size_t> served_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t active_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
};

// `pipe_server_loop`: builds the listener and serves on the calling thread's
// behalf until the process ends. Returns only when the listener cannot be built,
// after writing why to `err`.
void pipe_server_loop(const ServiceContext& context, std::ostream& err);

// The service body between "running" and "stopped": starts the pipe server on a
// thread that is never joined, waits for the stop control, then runs the stop
// sequence (`on_stop`) and returns.
void serve_until_stopped(const ServiceContext& context, std::stop_token stop,
                         const std::function<void()>& on_stop, std::ostream& err);

}  // namespace trelk
