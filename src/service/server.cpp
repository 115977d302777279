/*
 * Runs the service end of the pipe. An accept thread checks each client's executable and the cap
 * on clients, then gives each trusted client a thread that reads one request, dispatches it and
 * writes one reply. A count of active clients, guarded by a mutex, is raised in serve before the
 * thread exists and lowered by client_done on every path, so stop can wait for detached handlers.
 */
#include "service/server.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <ostream>
#include <system_error>

#include "service/dispatch.hpp"
#include "service/protocol.hpp"

namespace trelk {

namespace {
constexpr auto kCreateRetryPause = std::chrono::seconds(1);
}  // namespace

bool is_trusted_client(PipeClient& client, const ServiceContext& context) {
  auto peer = client.peer_image_path();
  // An unknown path on either side means refusal, never a match between two unknowns.
  if (!peer) return false;
  auto own = context.shell.executable_path();
  if (!own) return false;
  return context.pipe.comparable_path(own.value()) == context.pipe.comparable_path(peer.value());
}

void handle_client(PipeClient& client, const ServiceContext& context) {
  try {
    // Each phase gets a fresh deadline, so a client that sends slowly cannot eat into the time for
    // the reply.
    client.set_deadline(std::chrono::steady_clock::now() + kRequestDeadline);
    std::string text = read_request_text(client);
    Json reply = answer_request_text(text, context.ops, client.peer_uid());
    client.set_deadline(std::chrono::steady_clock::now() + kReplyDeadline);
    client.write_all(reply_text(reply));
  } catch (...) {
    // Out of memory while serving: the client gets no reply, the service lives on.
  }
  client.finish();
}

void turn_away(PipeClient& client, std::string_view text, ErrorKind kind) {
  try {
    client.set_deadline(std::chrono::steady_clock::now() + kTurnAwayDeadline);
    client.write_all(reply_text(error_reply(text, kind)));
  } catch (...) {
  }
  client.close_now();
}

PipeServer::PipeServer(std::unique_ptr<PipeListener> listener, const ServiceContext& context,
                       PipeServerOptions options)
    : listener_(std::move(listener)), context_(context), options_(std::move(options)) {
  // Defaults are filled in before the accept thread starts, since serve uses both of them from
  // that thread.
  if (!options_.start_thread) {
    options_.start_thread = [](std::function<void()> work) {
      std::thread(std::move(work)).detach();
    };
  }
  if (!options_.log) options_.log = [](const std::string&) {};
  // Started last, once every member is ready, because accept_loop runs on it at once.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

PipeServer::~PipeServer() {
  stop();
}

void PipeServer::stop() {
  stopping_ = true;
  listener_->interrupt();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::unique_lock lock(mutex_);
  // Handler threads are detached, so this count is the only way to wait for them.
  idle_.wait(lock, [this] { return active_ == 0; });
}

void PipeServer::wait() {
  if (accept_thread_.joinable()) accept_thread_.join();
}

void PipeServer::client_done() {
  std::lock_guard lock(mutex_);
  --active_;
  idle_.notify_all();
}

void PipeServer::accept_loop() {
  while (!stopping_) {
    Accepted next = listener_->accept();
    switch (next.status) {
      case AcceptStatus::Stopped:
        return;
      case AcceptStatus::RetryLater:
        std::this_thread::sleep_for(kCreateRetryPause);
        continue;
      case AcceptStatus::RetryNow:
        continue;
      case AcceptStatus::Accepted:
        break;
    }
    serve(std::move(next.client));
  }
}

// On the accept thread: only the peer check and the cap happen here, each bounded,
// so that the next client is accepted at once whatever this one does.
void PipeServer::serve(std::unique_ptr<PipeClient> client) {
  if (!is_trusted_client(*client, context_)) {
    ++turned_away_;
    turn_away(*client, kUntrustedClient, ErrorKind::NotPermitted);
    return;
  }
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    full = active_ >= options_.max_clients;
    // The slot is taken here, before any thread exists. Both the handler and the failure path
    // below give it back through client_done.
    if (!full) ++active_;
  }
  if (full) {
    ++turned_away_;
    turn_away(*client, kServiceBusy, ErrorKind::Busy);
    return;
  }
  // The client is shared with the thread only once the thread exists: a failed
  // start leaves it here to be answered.
  auto shared = std::make_shared<std::unique_ptr<PipeClient>>(std::move(client));
  try {
    options_.start_thread([this, shared] {
      handle_client(**shared, context_);
      // The client is destroyed before the slot is released, so stop() returns only after the
      // client object is gone.
      shared->reset();
      ++served_;
      client_done();
    });
  } catch (const std::exception& e) {
    options_.log(std::string("trelk: no thread for a service client: ") + e.what());
    // If start_thread threw before the work took the client, it is still held here and is told
    // "busy".
    if (*shared) turn_away(**shared, kServiceBusy, ErrorKind::Busy);
    client_done();
  }
}

void pipe_server_loop(const ServiceContext& context, std::ostream& err) {
  auto listener = context.pipe.listen();
  if (!listener) {
    err << "trelk: " << listener.error() << "\n";
    return;
  }
  PipeServerOptions options;
  options.log = [&err](const std::string& line) { err << line << "\n" << std::flush; };
  // Never stopped: the server lives until the process ends.
  auto* server = new PipeServer(std::move(listener).value(), context, std::move(options));
  // Returns only if the accept loop ends, as when the listener reports Stopped.
  server->wait();
}

void serve_until_stopped(const ServiceContext& context, std::stop_token stop,
                         const std::function<void()>& on_stop, std::ostream& err) {
  std::thread([context, &err] { pipe_server_loop(context, err); }).detach();
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  // The predicate is always false, so the wait ends only when stop is requested on the token.
  stopped.wait(lock, stop, [] { return false; });
  on_stop();
}

}  // namespace trelk
