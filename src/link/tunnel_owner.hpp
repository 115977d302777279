#pragma once
// Which side holds this process's tunnel, and the gate the desktop's exit closes
// on tunnel bring-ups before it takes the tunnel down.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace trelk {

enum class TunnelSide {
  None,     // no tunnel brought up by this process
  Service,  // the privileged service holds it
  Local,    // this process holds it (the service did not answer at connect)
};

// Any thread. One per process (App); tests make their own.
class TunnelOwnership {
 public:
  TunnelSide side() const;
  void set_side(TunnelSide side);

  // A bring-up about to start: false once the gate is closed, and then it must not
  // start. Every true is matched by one leave().
  bool enter();
  void leave();
  // Refuses later bring-ups and waits for the running ones to end, so that a
  // tear-down after it cannot be overtaken by a bring-up still on its way.
  void close_and_wait();

  // Learned addresses routed through the tunnel whose allowance the node has not
  // confirmed yet; sent again with the next cycle's.
  std::vector<std::string> take_unconfirmed();
  void keep_unconfirmed(std::vector<std::string> ips);
  void forget_unconfirmed();

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  TunnelSide side_ = TunnelSide::None;
  bool closed_ = false;
  int running_ = 0;
  std::vector<std::string> unconfirmed_;
};

// Holds enter() for a scope.
class BringUpPass {
 public:
  explicit BringUpPass(TunnelOwnership& owner) : owner_(owner), admitted_(owner.enter()) {}
  ~BringUpPass() {
    if (admitted_) owner_.leave();
  }
  BringUpPass(const BringUpPass&) = delete;
  BringUpPass& operator=(const BringUpPass&) = delete;
  bool admitted() const { return admitted_; }

 private:
  TunnelOwnership& owner_;
  bool admitted_;
};

}  // namespace trelk
