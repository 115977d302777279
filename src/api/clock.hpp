#pragma once
// Monotonic time and sleeping, injectable so that tests can run the ten-minute
// base memory and the three-minute sign-in wait without waiting them out.
#include <chrono>

namespace trelk {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

// The process's steady clock. Thread-safe.
Clock& steady_clock();

}  // namespace trelk
