#pragma once
// The service's side of the pipe: who is admitted, how one client is served, and
// the accept loop that gives every client its own thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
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

// Limits against peers that misbehave; none of them bounds the work itself (a
// slow bring-up is still answered).
inline constexpr auto kRequestDeadline = std::chrono::seconds(5);  // connect → request line
inline constexpr auto kReplyDeadline = std::chrono::seconds(5);    // writing the reply
inline constexpr auto kTurnAwayDeadline = std::chrono::milliseconds(100);
inline constexpr std::size_t kMaxClients = 64;

// Serves one trusted connection and ends it: the request line must arrive within
// kRequestDeadline, the reply is written within kReplyDeadline, and the connection
// is finished whatever happened; a failed reply write is dropped.
void handle_client(PipeClient& client, const ServiceContext& context);

// Answers `text` (an error reply) within kTurnAwayDeadline and closes at once,
// reading nothing: for clients turned away at accept, on the accept thread.
void turn_away(PipeClient& client, std::string_view text, ErrorKind kind);

// Starts `work` on a thread of its own that is never joined; throws
// std::system_error when no thread can be made. Tests pass one that fails.
using ThreadStarter = std::function<void(std::function<void()> work)>;

struct PipeServerOptions {
  std::size_t max_clients = kMaxClients;
  ThreadStarter start_thread;                   // default: a detached std::thread
  std::function<void(const std::string&)> log;  // default: nothing
};

// The accept loop on its own thread. Who the client is gets checked there, before
// a thread is spent on it: an untrusted client, or one past the cap of clients
// served at once, is answered and closed on the spot. A thread that cannot be made
// costs that one client. Creation failures are retried once a second, for ever.
class PipeServer {
 public:
  PipeServer(std::unique_ptr<PipeListener> listener, const ServiceContext& context,
             PipeServerOptions options = {});
  // Stops accepting and waits for the clients being served.
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // For tests and benchmarks; the service never stops its server, its process
  // ends with the server still running.
  void stop();

  // Blocks until the accept loop ends, which is only after stop().
  void wait();

  std::size_t clients_served() const { return served_.load(); }
  std::size_t clients_turned_away() const { return turned_away_.load(); }

 private:
  void accept_loop();
  void serve(std::unique_ptr<PipeClient> client);
  void client_done();
  std::unique_ptr<PipeListener> listener_;
  ServiceContext context_;
  PipeServerOptions options_;
  std::atomic<std::size_t> turned_away_{0};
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
