// Who may route which process: any local user's trelk reaches the service, so a
// caller other than root may move only its own processes into the games' cgroup.
#include <gtest/gtest.h>

#include <map>

#include "app/app.hpp"
#include "pergame/pergame.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/game_route_port.hpp"
#include "service/dispatch.hpp"

namespace trelk {
namespace {

// A route port with a scripted pid-to-uid table. join records every pid it accepts, so the test
// can see whether a request ever reached the port; the remaining overrides return fixed values.
class StandInRoute final : public GameRoutePort {
 public:
  std::map<std::uint32_t, std::uint32_t> owners;  // pid -> uid
  std::vector<std::uint32_t> joined;

  // An unknown pid fails with this text, and the 999 case expects it to reach the reply unchanged.
  Result<std::string> join(std::uint32_t pid) override {
    if (!owners.count(pid)) return Result<std::string>::failure("Процесс не найден");
    joined.push_back(pid);
    return std::string("/sys/fs/cgroup/trelk-games");
  }
  // Moves only the given pid, going through join so the move is recorded in joined as well.
  Result<std::vector<std::uint32_t>> move_tree(std::uint32_t pid) override {
    auto cgroup = join(pid);
    if (!cgroup) return Result<std::vector<std::uint32_t>>::failure_of(cgroup);
    return std::vector<std::uint32_t>{pid};
  }
  std::optional<std::uint32_t> owner_uid(std::uint32_t pid) override {
    auto it = owners.find(pid);
    if (it == owners.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::uint32_t> members() override { return joined; }
  Result<std::monostate> routes_on(const std::string&) override { return std::monostate{}; }
  void routes_off() override {}
  bool remove_leftovers() override { return false; }
  void release() override {}
  Result<std::monostate> drop_to_calling_user() override { return std::monostate{}; }
  int exec(const std::vector<std::string>&) override { return 2; }
  std::uint32_t self_pid() override { return 1; }
};

TEST(GameOps, ACallerRoutesOnlyItsOwnProcesses) {
  auto fake = make_fake_platform();
  auto port = std::make_unique<StandInRoute>();
  StandInRoute& route = *port;
  // pid 100 belongs to uid 1000, pid 200 to root (uid 0), and pid 300 to uid 1001.
  route.owners = {{100, 1000}, {200, 0}, {300, 1001}};
  // The platform takes ownership of the port; route stays valid because the object lives on inside
  // fake.platform.
  fake.platform.game_route = std::move(port);
  WorkerPool pool;
  App app(fake.platform, pool);
  install_pergame(app);

  struct Case {
    const char* op;
    std::uint32_t pid;
    std::optional<std::uint32_t> caller;
    const char* error;  // nullptr: routed
  } cases[] = {
      {"game_join", 100, 1000, nullptr},
      {"game_move", 100, 1000, nullptr},
      {"game_join", 200, 1000, "Это процесс другого пользователя"},
      {"game_move", 300, 1000, "Это процесс другого пользователя"},
      {"game_move", 300, 0, nullptr},             // root may route anyone's
      {"game_move", 200, std::nullopt, nullptr},  // in process: its own rights apply
      {"game_join", 999, 1000, "Процесс не найден"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.pid));
    // Cleared before each case so joined shows only what this request did.
    route.joined.clear();
    Json reply =
        dispatch_request(Json{{"op", c.op}, {"pid", c.pid}}, app.service_ops, {}, c.caller);
    if (c.error) {
      EXPECT_EQ(reply["ok"], false);
      EXPECT_EQ(reply["error"], c.error);
      // A refused or failed request must stop before anything joins the cgroup.
      EXPECT_TRUE(route.joined.empty());
    } else {
      EXPECT_EQ(reply["ok"], true) << reply.dump();
      // A routed request joins exactly the requested pid, once.
      EXPECT_EQ(route.joined, std::vector<std::uint32_t>{c.pid});
    }
  }
}

}  // namespace
}  // namespace trelk
