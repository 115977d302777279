#include "relay/per_game.hpp"

namespace trelk::relay {

namespace {

constexpr const char* kKey = "perGame";

}  // namespace

Extension per_game_extension() {
  Extension extension;
  extension.name = kKey;
  extension.read_peer_request = [](const Json& request, PeerRecord& draft) -> std::string {
    auto flag = request.find(kKey);
    if (flag != request.end() && !flag->is_boolean()) return "bad_per_game";
    // Each registration says again what it wants: a client that stopped asking for
    // the mode loses it.
    if (flag != request.end() && flag->get<bool>()) {
      draft.data[kKey] = true;
    } else {
      draft.data.erase(kKey);
    }
    return "";
  };
  extension.peer_ready = [](Node&, const PeerKey&, const PeerRecord& record,
                            Json* reply) -> std::string {
    if (reply && record.data.value(kKey, false)) (*reply)[kKey] = true;
    return "";
  };
  return extension;
}

bool per_game_destination(const Node& node, const std::string& text) {
  return routable_game_address(node, text);
}

}  // namespace trelk::relay
