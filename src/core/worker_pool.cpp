/*
 * Runs blocking tasks on threads created on demand, with live threads counted as `threads_` minus
 * `retired_`. `submit` queues a task, then either wakes an idle worker or starts a new one under
 * the cap. `work` drains the queue and retires after `idle_timeout_` with no work. Later `submit`
 * calls join retired threads outside the lock, and `join` stops the pool and joins the rest.
 */
#include "core/worker_pool.hpp"

namespace trelk {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

void WorkerPool::join() {
  std::map<std::thread::id, std::thread> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    // The threads are joined after the lock is released, because workers need `mutex_` to keep
    // draining the queue. `work` returns only once the queue is empty and `stopping_` is set.
    all.swap(threads_);
  }
  for (auto& [id, thread] : all) thread.join();
}

// A retiring worker cannot join itself; the next caller joins it. It has already
// left work() by then, so the join is immediate.
void WorkerPool::reap_locked(std::vector<std::thread>& out) {
  for (auto id : retired_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  retired_.clear();
}

void WorkerPool::submit(std::function<void()> task) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    reap_locked(finished);
    queue_.push_back(std::move(task));
    // One notify is sent when there are enough idle workers for every queued task. For example,
    // with `idle_` 1 and a queue of 2, a thread is started instead. At the cap the task simply
    // waits in the queue.
    if (idle_ >= queue_.size()) {
      wake_.notify_one();
    } else if (threads_.size() - retired_.size() < max_threads_) {
      std::thread thread([this] { work(); });
      auto id = thread.get_id();
      // The new thread blocks on `mutex_` until `submit` releases it, so it is in `threads_`
      // before it can retire.
      threads_.emplace(id, std::move(thread));
    }
  }
  // Joining outside the lock matters, because a retired thread may not yet have released `mutex_`.
  for (auto& thread : finished) thread.join();
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size() - retired_.size();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      ++idle_;
      bool woke = wake_.wait_for(lock, idle_timeout_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      // `wait_for` returns false only on timeout with no work and no stop, which retires the
      // thread.
      if (!woke) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // captures die outside the lock
    lock.lock();
  }
  // During a stop the thread is not marked retired, because `join` already holds it through the
  // swapped map.
  if (!stopping_) retired_.push_back(std::this_thread::get_id());
}

}  // namespace trelk
