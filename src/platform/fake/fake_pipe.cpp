/*
 * FakePipe pops scripted connect outcomes. On success it hands out a FakeConnection that collects
 * the written request and, at its first read, asks the `server` script for the whole reply, then
 * serves it in pieces. FakePipeClient plays the server's accepted client and serves `chunks` in
 * order.
 */
#include "platform/fake/fake_pipe.hpp"

#include <algorithm>
#include <cstring>

namespace trelk {

namespace {

class FakeConnection final : public PipeConnection {
 public:
  explicit FakeConnection(FakePipe& pipe) : pipe_(pipe) {}

  void set_deadline(PipeDeadline deadline) override { deadline_ = deadline; }

  std::optional<std::size_t> read(char* buffer, std::size_t size) override {
    // A silent server is checked before anything else, so no reply is ever built; the transcript
    // shows whether the caller had set a deadline.
    if (pipe_.server_silent) {
      pipe_.record(deadline_ ? "read timed out" : "read without deadline");
      return std::nullopt;
    }
    // The reply is built once, from every byte written so far; writes after the first read never
    // reach the server.
    if (!answered_) {
      answered_ = true;
      reply_ = pipe_.server ? pipe_.server(request_) : std::string();
    }
    // Once the reply is used up, n is 0, which reads as end of stream: with reply "abc" and size
    // 2, reads give 2, then 1, then 0.
    std::size_t n = std::min(size, reply_.size() - offset_);
    std::memcpy(buffer, reply_.data() + offset_, n);
    offset_ += n;
    return n;
  }

  bool write_all(std::string_view bytes) override {
    request_.append(bytes);
    pipe_.record("request " + std::string(bytes));
    return true;
  }

 private:
  FakePipe& pipe_;
  PipeDeadline deadline_;
  std::string request_;
  std::string reply_;
  std::size_t offset_ = 0;
  bool answered_ = false;
};

}  // namespace

Result<std::unique_ptr<PipeListener>> FakePipe::listen() {
  return Result<std::unique_ptr<PipeListener>>::failure(listen_error);
}

Connected FakePipe::connect() {
  // An empty script falls back to `then`, which is Unreachable unless a test changes it.
  ConnectStatus status = then;
  {
    std::lock_guard lock(mutex_);
    if (!script.empty()) {
      status = script.front();
      script.pop_front();
    }
  }
  switch (status) {
    case ConnectStatus::Busy:
      record("connect busy");
      return {status, nullptr};
    case ConnectStatus::Unreachable:
      record("connect unreachable");
      return {status, nullptr};
    case ConnectStatus::Connected:
      break;
  }
  record("connect");
  return {status, std::make_unique<FakeConnection>(*this)};
}

std::string FakePipe::comparable_path(const std::string& path) {
  if (!fold_case) return path;
  std::string out = path;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> FakePipe::transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

void FakePipe::record(std::string line) {
  std::lock_guard lock(mutex_);
  transcript_.push_back(std::move(line));
}

std::optional<std::size_t> FakePipeClient::read(char* buffer, std::size_t size) {
  // Finished chunks are skipped, and so are empty ones: chunks {"", "ab"} make the first read
  // return "ab".
  while (next_ < chunks.size() && offset_ == chunks[next_].size()) {
    ++next_;
    offset_ = 0;
  }
  if (next_ == chunks.size()) {
    if (fail_after_chunks) return std::nullopt;
    return 0;
  }
  const std::string& chunk = chunks[next_];
  std::size_t n = std::min(size, chunk.size() - offset_);
  std::memcpy(buffer, chunk.data() + offset_, n);
  offset_ += n;
  bytes_read += n;
  return n;
}

bool FakePipeClient::write_all(std::string_view bytes) {
  written.append(bytes);
  return true;
}

}  // namespace trelk
