/*
 * Keeps all state behind one mutex, so any thread may call in. enter and leave count the running
 * bring-ups. close_and_wait closes the gate and sleeps on idle_ until that count reaches zero, and
 * leave wakes it when it does. The unconfirmed list holds each address once, and callers take it,
 * keep it again or clear it.
 */
#include "link/tunnel_owner.hpp"

#include <algorithm>
#include <utility>

namespace trelk {

TunnelSide TunnelOwnership::side() const {
  std::lock_guard lock(mutex_);
  return side_;
}

void TunnelOwnership::set_side(TunnelSide side) {
  std::lock_guard lock(mutex_);
  side_ = side;
}

bool TunnelOwnership::enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++running_;
  return true;
}

void TunnelOwnership::leave() {
  std::lock_guard lock(mutex_);
  // Only the last leave notifies, which is the moment close_and_wait waits for.
  if (--running_ == 0) idle_.notify_all();
}

void TunnelOwnership::close_and_wait() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  // The predicate form re-checks after spurious wake-ups and returns at once when nothing is
  // running.
  idle_.wait(lock, [this] { return running_ == 0; });
}

std::vector<std::string> TunnelOwnership::take_unconfirmed() {
  std::lock_guard lock(mutex_);
  // Hands the list over and leaves it empty, so any address not kept again is dropped.
  return std::exchange(unconfirmed_, {});
}

void TunnelOwnership::keep_unconfirmed(std::vector<std::string> ips) {
  std::lock_guard lock(mutex_);
  for (auto& ip : ips) {
    // Linear search keeps each address once: keeping ["a","b"] onto ["b"] gives ["b","a"].
    if (std::find(unconfirmed_.begin(), unconfirmed_.end(), ip) == unconfirmed_.end()) {
      unconfirmed_.push_back(std::move(ip));
    }
  }
}

void TunnelOwnership::forget_unconfirmed() {
  std::lock_guard lock(mutex_);
  unconfirmed_.clear();
}

}  // namespace trelk
