#include <gtest/gtest.h>

#include "app/app.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/fake/fake_window_host.hpp"
#include "shell/desktop_host.hpp"

namespace trelk {
namespace {

class DesktopHostTest : public ::testing::Test {
 protected:
  FakePlatform fakes = make_fake_platform();
  WorkerPool pool;
  App app{fakes.platform, pool};
  FakeWindowHost host;
  DesktopShell shell{app, host, {}};
  std::vector<std::string> order;

  DesktopSetupSteps steps(bool tray_ok = true) {
    app.recover_paused = [this] { order.push_back("paused"); };
    DesktopSetupSteps s;
    s.register_hotkeys = [this] { order.push_back("hotkeys"); };
    s.create_tray = [this, tray_ok] {
      order.push_back("tray");
      return tray_ok;
    };
    s.create_overlay = [this] { order.push_back("overlay"); };
    return s;
  }
};

TEST_F(DesktopHostTest, SetupRunsInOrderAndHidesMainLastWhenMinimized) {
  ASSERT_TRUE(run_desktop_setup(app, shell, host, {.minimized = true}, steps()));
  EXPECT_EQ(order, (std::vector<std::string>{"paused", "hotkeys", "tray", "overlay"}));
  EXPECT_FALSE(host.wins["main"].visible);

  order.clear();
  FakeWindowHost shown;
  DesktopShell other(app, shown, {});
  ASSERT_TRUE(run_desktop_setup(app, other, shown, {}, steps()));
  EXPECT_TRUE(shown.wins["main"].visible);
}

TEST_F(DesktopHostTest, ATrayThatCannotBeMadeStopsTheSetup) {
  EXPECT_FALSE(run_desktop_setup(app, shell, host, {.minimized = true}, steps(false)));
  EXPECT_EQ(order, (std::vector<std::string>{"paused", "hotkeys", "tray"}));
  EXPECT_TRUE(host.wins["main"].visible);
}

TEST(RelaunchArguments, DropOnlyTheProgramAndMinimized) {
  struct Case {
    const char* name;
    std::vector<std::string> args, want;
  };
  const Case cases[] = {
      {"program only", {"trelk"}, {}},
      {"minimized dropped wherever it stands",
       {"trelk", "--minimized", "--overlay-demo", "--minimized"},
       {"--overlay-demo"}},
      {"look-alikes kept",
       {"trelk", "--Minimized", "--minimized=1"},
       {"--Minimized", "--minimized=1"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relaunch_arguments(c.args), c.want);
  }
}

TEST_F(DesktopHostTest, OnlyTheCopyThatRanTakesTheServiceTunnelDownFirst) {
  std::vector<std::string> sent;
  app.service_call = [&](const Json& request) -> std::optional<Json> {
    sent.push_back(request.value("op", ""));
    return std::nullopt;
  };
  app.shutdown.add("later", [] {});
  EXPECT_EQ(run_desktop_host(app, DesktopStart::OtherCopyActivated, [] { return 7; }), 0);
  EXPECT_EQ(run_desktop_host(app, DesktopStart::Failed, [] { return 7; }), 1);
  EXPECT_EQ(app.shutdown.names(), (std::vector<std::string>{"later"}));

  EXPECT_EQ(run_desktop_host(app, DesktopStart::Running, [] { return 7; }), 7);
  // The bring-ups still on their way end first, then the tunnel goes down.
  EXPECT_EQ(app.shutdown.names(),
            (std::vector<std::string>{"tunnel bring-ups ended", "tunnel_down", "later"}));
  app.shutdown.run();
  EXPECT_EQ(sent, (std::vector<std::string>{"tunnel_down"}));
  EXPECT_FALSE(app.tunnel_owner.enter()) << "no bring-up starts after the exit began";
}

}  // namespace
}  // namespace trelk
