#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/worker_pool.hpp"

namespace trelk {
namespace {

// Eight tasks that only finish when all eight are running at once: a pool that
// queued blocking work behind a fixed number of threads would never get there.
TEST(WorkerPool, RunsBlockingTasksSideBySide) {
  constexpr int kTasks = 8;
  WorkerPool pool(16);
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  int released = 0;
  for (int i = 0; i < kTasks; ++i) {
    pool.submit([&] {
      std::unique_lock lock(m);
      ++running;
      cv.notify_all();
      if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == kTasks; })) {
        ++released;
      }
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return released == kTasks; }));
}

TEST(WorkerPool, RunsEveryQueuedTaskBeforeItIsDestroyed) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(2);
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 50);
}

TEST(WorkerPool, SurvivesATaskThatThrowsAndRetiresIdleThreads) {
  WorkerPool pool(4, std::chrono::milliseconds(20));
  pool.submit([] { throw std::runtime_error("boom"); });
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!ran || pool.thread_count() != 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(pool.thread_count(), 0u);
  // A retired pool still takes work.
  std::atomic<bool> again{false};
  pool.submit([&] { again = true; });
  while (!again && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace trelk
