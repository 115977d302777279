/*
 * Scripted trace session: each lifecycle call logs its step and takes the next planned status.
 * `process` blocks on the consumer thread, handing pushed events to the sink until `stop_trace`
 * wakes it.
 */
#include "platform/fake/fake_trace.hpp"

namespace trelk {

void FakeTrace::plan_start(TraceStatus s) {
  std::lock_guard lock(mutex_);
  start_.push_back(s);
}

void FakeTrace::plan_enable(TraceStatus s) {
  std::lock_guard lock(mutex_);
  enable_.push_back(s);
}

void FakeTrace::plan_open(TraceStatus s) {
  std::lock_guard lock(mutex_);
  open_.push_back(s);
}

void FakeTrace::push(std::uint16_t id, std::vector<std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  events_.push_back({id, std::move(data)});
  wake_.notify_all();
}

bool FakeTrace::drained() const {
  std::lock_guard lock(mutex_);
  return events_.empty() && delivering_ == 0;
}

std::vector<std::uint32_t> FakeTrace::last_watched() const {
  std::lock_guard lock(mutex_);
  return watched_;
}

std::vector<std::string> FakeTrace::transcript() const {
  std::lock_guard lock(mutex_);
  return transcript_;
}

// With nothing planned, a default-constructed TraceStatus is returned, which the scripting treats
// as success.
TraceStatus FakeTrace::next(std::deque<TraceStatus>& planned, const char* step) {
  std::lock_guard lock(mutex_);
  transcript_.emplace_back(step);
  if (planned.empty()) return {};
  TraceStatus s = planned.front();
  planned.pop_front();
  return s;
}

TraceStatus FakeTrace::start_trace() {
  TraceStatus s = next(start_, "start");
  // Only a successful start clears the stop flag, so a session that was stopped can run `process`
  // again after a new start.
  if (s.ok()) {
    std::lock_guard lock(mutex_);
    stopped_ = false;
  }
  return s;
}

TraceStatus FakeTrace::enable_provider() {
  return next(enable_, "enable");
}

void FakeTrace::stop_trace() {
  std::lock_guard lock(mutex_);
  transcript_.emplace_back("stop");
  stopped_ = true;
  wake_.notify_all();
}

TraceStatus FakeTrace::open_consumer() {
  return next(open_, "open");
}

void FakeTrace::process(NetTraceSink& sink) {
  std::unique_lock lock(mutex_);
  transcript_.emplace_back("process");
  for (;;) {
    // Stop wins over queued events: once stopped, any pending events stay queued and drained()
    // stays false.
    wake_.wait(lock, [this] { return stopped_ || !events_.empty(); });
    if (stopped_) return;
    Event e = std::move(events_.front());
    events_.pop_front();
    // The event is delivered with the lock released so the sink can call back into this object.
    // `delivering_` keeps drained() false until the sink has returned and its watched pids have
    // been stored.
    ++delivering_;
    lock.unlock();
    sink.on_event(e.id, e.data.data(), e.data.size());
    auto watched = sink.watched();
    lock.lock();
    watched_ = std::move(watched);
    --delivering_;
  }
}

void FakeTrace::close_consumer() {
  std::lock_guard lock(mutex_);
  transcript_.emplace_back("close");
}

}  // namespace trelk
