#pragma once
// Test helpers for the cloud client: a hand-driven clock and a scratch folder.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>

#include "api/clock.hpp"

namespace trelk::testing_support {

// Time moves only when a test (or a sleeping caller) moves it.
class ManualClock final : public Clock {
 public:
  TimePoint now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep_for(std::chrono::milliseconds d) override { advance(d); }
  void advance(std::chrono::steady_clock::duration d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  std::chrono::steady_clock::duration elapsed() {
    std::lock_guard lock(mutex_);
    return now_ - TimePoint{};
  }

 private:
  std::mutex mutex_;
  TimePoint now_{};
};

// A fresh folder under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("trelk-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace trelk::testing_support
