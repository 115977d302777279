/*
 * Supplies the real Clock: steady_clock readings and thread sleeps, returned as one function-local
 * static that every caller shares.
 */
#include "api/clock.hpp"

#include <thread>

namespace trelk {

namespace {
class SteadyClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};
}  // namespace

Clock& steady_clock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace trelk
