// Per-game mode on /v1/peer: the flag each registration sets or clears, what the
// reply says, and that a per-game peer still reaches public unicast addresses only.
#include <gtest/gtest.h>

#include "relay/per_game.hpp"

namespace trelk::relay {
namespace {

TEST(RelayPerGame, TheFlagIsReadStrictlyAndEachRegistrationSaysItAgain) {
  const Extension extension = per_game_extension();
  struct Row {
    const char* name;
    Json request;
    bool was_on;
    std::string error;
    bool on;
  };
  const Row rows[] = {
      {"turned on", {{"perGame", true}}, false, "", true},
      {"turned off", {{"perGame", false}}, true, "", false},
      {"absent turns it off", Json::object(), true, "", false},
      {"a string is refused", {{"perGame", "yes"}}, false, "bad_per_game", false},
      {"a refused request keeps the mode", {{"perGame", 1}}, true, "bad_per_game", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PeerRecord draft;
    if (row.was_on) draft.data["perGame"] = true;
    EXPECT_EQ(extension.read_peer_request(row.request, draft), row.error);
    EXPECT_EQ(draft.data.value("perGame", false), row.on);
    Json reply = Json::object();
    Node node;
    EXPECT_EQ(extension.peer_ready(node, PeerKey{}, draft, &reply), "");
    EXPECT_EQ(reply.contains("perGame"), row.on) << reply;
  }
}

TEST(RelayPerGame, DestinationsFollowTheAllowListsAddressRules) {
  Node node;
  node.subnet = "10.77.0";
  const std::pair<const char*, bool> cases[] = {
      {"198.18.0.20", true}, {"8.8.8.8", true},      {"10.77.0.5", false},
      {"127.0.0.1", false},  {"192.168.1.1", false}, {"224.0.0.1", false},
      {"100.64.0.1", false}, {"0.0.0.0", false},     {"not an address", false},
  };
  for (const auto& [address, reachable] : cases) {
    EXPECT_EQ(per_game_destination(node, address), reachable) << address;
  }
}

}  // namespace
}  // namespace trelk::relay
