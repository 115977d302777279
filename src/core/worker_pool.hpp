#pragma once
// The one pool for blocking work (pipe exchanges, ICMP echoes, child programs, HTTP,
// file I/O). It grows on demand up to a cap and lets idle threads retire, so many
// slow calls at once (the page pings every node together) do not queue behind each
// other, and an idle program keeps no threads.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace trelk {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 64,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~WorkerPool() { join(); }

  // Runs every queued task, then joins every thread. Call it before destroying
  // what the tasks use; later submits are dropped.
  void join();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. Tasks must not throw; the pool swallows what escapes so that a
  // faulty task cannot end the process. Never wait inside a task for another task:
  // at the cap that would deadlock.
  void submit(std::function<void()> task);

  std::size_t thread_count() const;

 private:
  void work();
  void reap_locked(std::vector<std::thread>& out);
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> retired_;  // finished workers not joined yet
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace trelk
