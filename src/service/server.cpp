#include "service/server.hpp"

#include <chrono>
#include <condition_variable>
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
  if (!peer) return false;
  auto own = context.shell.executable_path();
  if (!own) return false;
  return context.pipe.comparable_path(own.value()) == context.pipe.comparable_path(peer.value());
}

void handle_client(PipeClient& client, const ServiceContext& context) {
  try {
    Json reply = is_trusted_client(client, context)
                     ? answer_request_text(read_request_text(client), context.ops)
                     : error_reply(kUntrustedClient);
    client.write_all(reply_text(reply));
  } catch (...) {
    // Out of memory while serving: the client gets no reply, the service lives on.
  }
  client.finish();
}

PipeServer::PipeServer(std::unique_ptr<PipeListener> listener, const ServiceContext& context)
    : listener_(std::move(listener)), context_(context) {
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
    {
      std::lock_guard lock(mutex_);
      ++active_;
    }
    try {
      std::thread([this, client = std::move(next.client)]() mutable {
        handle_client(*client, context_);
        client.reset();
        ++served_;
        client_done();
      }).detach();
    } catch (const std::system_error&) {
      // No thread for this client: the server cannot go on serving.
      client_done();
      return;
    }
  }
}

void pipe_server_loop(const ServiceContext& context, std::ostream& err) {
  auto listener = context.pipe.listen();
  if (!listener) {
    err << "trelk: " << listener.error() << "\n";
    return;
  }
  // Never stopped: the server lives until the process ends.
  auto* server = new PipeServer(std::move(listener).value(), context);
  server->wait();
}

void serve_until_stopped(const ServiceContext& context, std::stop_token stop,
                         const std::function<void()>& on_stop, std::ostream& err) {
  std::thread([context, &err] { pipe_server_loop(context, err); }).detach();
  std::mutex mutex;
  std::condition_variable_any stopped;
  std::unique_lock lock(mutex);
  stopped.wait(lock, stop, [] { return false; });
  on_stop();
}

}  // namespace trelk
