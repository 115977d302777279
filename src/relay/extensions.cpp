#include "relay/dual_path.hpp"
#include "relay/node_api.hpp"
#include "relay/per_game.hpp"

namespace trelk::relay {

// Each feature that extends the node API adds one line here.
std::vector<Extension> relay_extensions() {
  return {dual_path_extension(), per_game_extension()};
}

}  // namespace trelk::relay
