#pragma once
// A scripted trace session: planned results for each step, events pushed by the
// test and delivered on the consumer thread, and a transcript of the calls.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net_trace_port.hpp"

namespace trelk {

class FakeTrace final : public NetTracePort {
 public:
  // Results handed out in order; an empty queue means success.
  void plan_start(TraceStatus s);
  void plan_enable(TraceStatus s);
  void plan_open(TraceStatus s);
  // Queues one event record for the running consumer.
  void push(std::uint16_t id, std::vector<std::uint8_t> data);
  // True once every pushed event was handed to the sink.
  bool drained() const;
  // The watched pids the sink reported on the last delivery.
  std::vector<std::uint32_t> last_watched() const;
  // "start", "enable", "stop", "open", "process", "close", in call order.
  std::vector<std::string> transcript() const;

  TraceStatus start_trace() override;
  TraceStatus enable_provider() override;
  void stop_trace() override;
  TraceStatus open_consumer() override;
  void process(NetTraceSink& sink) override;
  void close_consumer() override;

 private:
  TraceStatus next(std::deque<TraceStatus>& planned, const char* step);
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<TraceStatus> start_, enable_, open_;
  struct Event {
    std::uint16_t id;
    std::vector<std::uint8_t> data;
  };
  std::deque<Event> events_;
  int delivering_ = 0;
  bool stopped_ = false;
  std::vector<std::uint32_t> watched_;
  std::vector<std::string> transcript_;
};

}  // namespace trelk
