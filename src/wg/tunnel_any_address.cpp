// The tunnel's opening for per-game routing, beside the manager's other steps.
#include "wg/tunnel.hpp"

namespace trelk {

Result<std::monostate> TunnelManager::allow_any_address() {
  using Out = Result<std::monostate>;
  auto loaded = load_();
  if (!loaded) return Out::failure_of(loaded);
  std::lock_guard work(work_mutex_);
  std::lock_guard lock(mutex_);
  if (!slot_) return Out::failure("Туннель не поднят");
  // Every address, for the peer's replies too: a game's server answers from
  // wherever it is, and the peer's allowed addresses decide what comes in.
  const auto blob = build_addition(slot_->peer_key, std::vector<AllowedIp>{AllowedIp{0, 0}});
  if (!slot_->api.set_configuration(slot_->adapter, blob.data(),
                                    static_cast<std::uint32_t>(blob.size()))) {
    return Out::failure(with_code("Драйвер не принял адреса", slot_->api.last_error()));
  }
  return std::monostate{};
}

}  // namespace trelk
