// The ETW session's start path on this system. Wine has the ETW calls only as
// stubs, so there the start fails somewhere on its way; what matters is that the
// failure becomes one of the two texts and that the back-off holds.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "netmon/monitor.hpp"
#include "platform/win32/net_trace_win32.hpp"

namespace trelk {
namespace {

using namespace std::chrono_literals;

bool is_start_failure_text(const std::string& text) {
  return text == kServiceNotRunning ||
         text.rfind("Не удалось запустить мониторинг сети (код ", 0) == 0;
}

TEST(NetTraceWin32, StartEndsInRunningOrAFailureTextWithBackOff) {
  auto trace = make_win32_net_trace();
  std::chrono::steady_clock::time_point clock{};
  NetMonitor monitor(*trace, [&clock] { return clock; });
  auto first = monitor.ensure_running();
  if (!first) {
    // Started: the consumer either runs or fails to open; a stop ends it either way.
    monitor.stop_trace();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (monitor.state() == RunState::Running && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(monitor.state(), RunState::Running);
    if (monitor.state() == RunState::Idle) return;  // a real session came and went
    first = monitor.ensure_running();               // the consumer could not open it
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, kServiceNotRunning);
    return;
  }
  std::printf("[ note ] the trace did not start here: %s\n", first->c_str());
  EXPECT_TRUE(is_start_failure_text(*first)) << *first;
  EXPECT_EQ(monitor.state(), RunState::Failed);
  clock += 19s;
  EXPECT_EQ(monitor.ensure_running(), std::optional<std::string>(kServiceNotRunning));
  clock += 1s;
  EXPECT_EQ(monitor.ensure_running(), first) << "a new attempt fails the same way";
  monitor.stop_trace();
}

}  // namespace
}  // namespace trelk
