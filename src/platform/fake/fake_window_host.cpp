/*
 * Implements the recording window host. Each window request appends a line to the transcript and,
 * when the label is in the window map, updates that window's visibility or position or removes it.
 * Tasks handed to a poster go into a shared mutex-guarded queue. A test runs them on its own
 * thread by calling drain(), which stands in for the window thread.
 */
#include "platform/fake/fake_window_host.hpp"

namespace trelk {

Poster FakeWindowHost::poster() {
  // A poster keeps only a weak reference, so it may outlive the host; once the queue is gone,
  // posted tasks are quietly dropped.
  std::weak_ptr<Queue> weak = queue_;
  return [weak](Task task) {
    if (auto q = weak.lock()) {
      std::lock_guard lock(q->mutex);
      q->tasks.push_back(std::move(task));
      q->cv.notify_all();
    }
  };
}

std::size_t FakeWindowHost::drain(std::chrono::milliseconds wait) {
  std::size_t ran = 0;
  // The deadline is fixed once per call, so `wait` bounds the whole idle time, not each pop. With
  // the zero default the loop never blocks and runs only tasks present when it checks, including
  // those queued by tasks it runs.
  const auto end = std::chrono::steady_clock::now() + wait;
  while (true) {
    Task task;
    {
      std::unique_lock lock(queue_->mutex);
      if (!queue_->cv.wait_until(lock, end, [&] { return !queue_->tasks.empty(); })) return ran;
      task = std::move(queue_->tasks.front());
      queue_->tasks.pop_front();
    }
    // The task runs outside the lock, so it may post further tasks, which this same loop then
    // picks up.
    task();
    ++ran;
  }
}

std::vector<std::string> FakeWindowHost::windows() {
  std::vector<std::string> out;
  // The map is ordered, so labels come out sorted; with the defaults that is main, then overlay.
  for (const auto& [label, w] : wins) out.push_back(label);
  return out;
}

void FakeWindowHost::record(std::string_view what, std::string_view label) {
  transcript.push_back(std::string(what) + " " + std::string(label));
}

void FakeWindowHost::show(std::string_view label) {
  // The request is recorded even for an unknown label, which otherwise changes nothing.
  record("show", label);
  if (auto it = wins.find(label); it != wins.end()) it->second.visible = true;
}

void FakeWindowHost::hide(std::string_view label) {
  record("hide", label);
  if (auto it = wins.find(label); it != wins.end()) it->second.visible = false;
}

void FakeWindowHost::destroy(std::string_view label) {
  record("destroy", label);
  if (auto it = wins.find(label); it != wins.end()) wins.erase(it);
}

std::optional<WindowSize> FakeWindowHost::outer_size(std::string_view label) {
  auto it = wins.find(label);
  if (it == wins.end()) return std::nullopt;
  return it->second.size;
}

std::string FakeWindowHost::move(std::string_view label, WindowPoint to) {
  transcript.push_back("move " + std::string(label) + " " + std::to_string(to.x) + "," +
                       std::to_string(to.y));
  // The move is recorded before this check. A non-empty move_failure is returned as the error text
  // and the window keeps its position; an empty string means success.
  if (!move_failure.empty()) return move_failure;
  if (auto it = wins.find(label); it != wins.end()) it->second.at = to;
  return {};
}

void FakeWindowHost::run_script(std::string_view label, const std::string& script) {
  transcript.push_back("script " + std::string(label) + ": " + script);
}

}  // namespace trelk
