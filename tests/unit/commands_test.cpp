#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "app/app.hpp"
#include "app/entry.hpp"
#include "platform/fake/fake_platform.hpp"

namespace trelk {
namespace {

TEST(CommandTable, HasTheWholeVocabularyWithItsKinds) {
  const auto& specs = command_specs();
  std::set<std::string> names;
  for (const auto& s : specs) names.insert(s.name);
  EXPECT_EQ(names.size(), specs.size()) << "a name is listed twice";
  const std::set<std::string> sync = {"set_node_tokens",   "set_node_access",
                                      "has_node_access",   "sys_enable_win_game_mode",
                                      "sys_open_startup",  "sys_is_admin",
                                      "overlay_place",     "set_tray_status",
                                      "set_hide_on_close", "quit",
                                      "node_add_own",      "node_remove_own"};
  std::size_t sync_seen = 0;
  for (const auto& s : specs) {
    SCOPED_TRACE(s.name);
    const bool want_sync = sync.count(s.name) != 0;
    EXPECT_EQ(s.runs == Runs::Sync, want_sync);
    sync_seen += want_sync;
  }
  EXPECT_EQ(sync_seen, sync.size());
  // The 36, two for own relays, two for games routed by process and one for dual
  // path switched while boosted.
  EXPECT_EQ(specs.size(), 41u);
}

TEST(CheckArgs, NamesTheMemberAndTheCommand) {
  struct Case {
    const char* name;
    const char* command;
    Json args;
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {"pid missing", "sys_pause", Json::object(), "`pid` for command `sys_pause`"},
      {"pid as string", "sys_pause", {{"pid", "12"}}, "`pid` for command `sys_pause`"},
      {"pid negative", "sys_close", {{"pid", -1}}, "`pid` for command `sys_close`"},
      {"pid too large", "sys_resume", {{"pid", 4294967296ull}}, "`pid`"},
      {"pid at the top of u32", "sys_resume", {{"pid", 4294967295ull}}, ""},
      {"corner read as u8", "overlay_place", {{"corner", 255}, {"visible", true}}, ""},
      {"corner beyond u8", "overlay_place", {{"corner", 256}, {"visible", true}}, "`corner`"},
      {"token may be omitted", "api_call", {{"method", "GET"}, {"path", "/v1/me"}}, ""},
      {"token may be null",
       "api_call",
       {{"method", "GET"}, {"path", "/v1/me"}, {"token", nullptr}},
       ""},
      {"token of wrong type",
       "api_call",
       {{"method", "GET"}, {"path", "/v1/me"}, {"token", 1}},
       "`token`"},
      {"groups with a number",
       "tunnel_connect",
       {{"nodeId", "fra-1"}, {"agent", "https://a"}, {"groups", {"riot", 1}}},
       "`groups`"},
      {"tokens map of strings", "set_node_tokens", {{"tokens", {{"fra-1", "t"}}}}, ""},
      {"tokens map with a number", "set_node_tokens", {{"tokens", {{"fra-1", 5}}}}, "`tokens`"},
      {"no-argument command takes null", "tunnel_stats", nullptr, ""},
      {"arguments not an object", "net_ping", Json::array(), "expected an object"},
      {"unknown members are ignored", "set_tray_status", {{"text", "x"}, {"more", 1}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CommandSpec* spec = nullptr;
    for (const auto& s : command_specs()) {
      if (std::string(s.name) == c.command) spec = &s;
    }
    ASSERT_NE(spec, nullptr);
    auto problem = check_args(*spec, c.args);
    if (std::string(c.want).empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.want), std::string::npos) << problem;
    }
  }
}

struct DispatcherFixture : testing::Test {
  WorkerPool pool;
  Dispatcher dispatcher{pool};
};

TEST_F(DispatcherFixture, ArgumentErrorOfAnAsyncCommandArrivesAsynchronouslyAndRunsNothing) {
  std::atomic<bool> ran{false};
  dispatcher.set_handler("sys_pause", [&](const Args&) -> CommandResult {
    ran = true;
    return Json(nullptr);
  });
  std::promise<std::pair<std::thread::id, CommandResult>> got;
  dispatcher.invoke("sys_pause", {{"pid", "x"}}, [&](CommandResult r) {
    got.set_value({std::this_thread::get_id(), std::move(r)});
  });
  auto [thread, result] = got.get_future().get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error().find("sys_pause"), std::string::npos);
  EXPECT_FALSE(ran);
}

TEST_F(DispatcherFixture, SyncCommandRepliesBeforeInvokeReturns) {
  dispatcher.set_handler("set_tray_status",
                         [](const Args& a) -> CommandResult { return Json(a.str("text")); });
  std::optional<CommandResult> got;
  dispatcher.invoke("set_tray_status", {{"text", "Пинг 31 мс"}},
                    [&](CommandResult r) { got.emplace(std::move(r)); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value(), Json("Пинг 31 мс"));
}

TEST_F(DispatcherFixture, UnknownUnbuiltAndThrowingCommandsAnswerErrorStrings) {
  dispatcher.set_handler("quit",
                         [](const Args&) -> CommandResult { throw std::runtime_error("boom"); });
  struct Case {
    const char* command;
    const char* want;
  };
  const Case cases[] = {
      {"Sys_pause", "command Sys_pause not found"},
      {"sys_wifi", "пока недоступна"},
      {"quit", "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = dispatcher.invoke_and_wait(c.command, Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
  }
}

TEST_F(DispatcherFixture, TwoInvocationsOfOneAsyncCommandAreBothAnswered) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  dispatcher.set_handler("tunnel_stats", [opened](const Args&) -> CommandResult {
    opened.wait();
    return Json{{"up", false}};
  });
  std::promise<CommandResult> first, second;
  dispatcher.invoke("tunnel_stats", Json::object(),
                    [&](CommandResult r) { first.set_value(std::move(r)); });
  dispatcher.invoke("tunnel_stats", Json::object(),
                    [&](CommandResult r) { second.set_value(std::move(r)); });
  gate.set_value();
  EXPECT_TRUE(first.get_future().get().ok());
  EXPECT_TRUE(second.get_future().get().ok());
}

TEST(Roles, PrecedenceIsFixedAndFlagsMatchWhole) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Role want;
  };
  const Case cases[] = {
      {"no flags", {"trelk"}, Role::Desktop},
      {"service beats tunnel-test wherever it stands",
       {"trelk", "--tunnel-test", "--service"},
       Role::Service},
      {"service-debug beats tunnel-test",
       {"trelk", "--tunnel-test", "--service-debug"},
       Role::ServiceDebug},
      {"tunnel-test beats service-ping",
       {"trelk", "--service-ping", "--tunnel-test"},
       Role::TunnelTest},
      {"service-ping", {"trelk", "x", "--service-ping"}, Role::ServicePing},
      {"capitalised flag is not a flag", {"trelk", "--Service"}, Role::Desktop},
      {"flag with a value is not the flag", {"trelk", "--service=1"}, Role::Desktop},
      {"invoke after the role flags",
       {"trelk", "--invoke", "quit", "--service-ping"},
       Role::ServicePing},
      {"invoke", {"trelk", "--invoke", "quit"}, Role::Invoke},
      {"program path alone is an argument too", {"--service"}, Role::Service},
      {"minimized is a desktop flag", {"trelk", "--minimized"}, Role::Desktop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(choose_role(c.args), c.want);
  }
}

struct ShellCommands : testing::Test {
  FakePlatform fake = make_fake_platform();
  WorkerPool pool;
  App app{fake.platform, pool};
  std::vector<int> exits;
  void SetUp() override {
    install_commands(app);
    app.request_exit = [this](int code) { exits.push_back(code); };
  }
};

TEST_F(ShellCommands, IsAdminAsksTheServiceFirst) {
  struct Case {
    const char* name;
    std::optional<Json> reply;
    bool elevated;
    bool want;
  };
  const Case cases[] = {
      {"service answers ok", Json{{"ok", true}, {"version", "0.1.0"}}, false, true},
      {"service unreachable, not elevated", std::nullopt, false, false},
      {"service unreachable, elevated", std::nullopt, true, true},
      {"service says ok false", Json{{"ok", false}}, false, false},
      {"ok is not a boolean", Json{{"ok", "true"}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> sent;
    app.service_call = [&](const Json& request) {
      sent.push_back(request);
      return c.reply;
    };
    fake.shell->elevated = c.elevated;
    auto r = app.dispatcher.invoke_and_wait("sys_is_admin", Json::object());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), Json(c.want));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Json{{"op", "ping"}}));
  }
}

TEST_F(ShellCommands, RelaunchExitsInOrderOnlyWhenAccepted) {
  fake.shell->exe = std::string("C:/Games/O'Brien/trelk.exe");
  fake.shell->accept_relaunch = false;
  auto refused = app.dispatcher.invoke_and_wait("sys_relaunch_admin", Json::object());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Запуск от администратора отменён");
  EXPECT_TRUE(exits.empty());

  fake.shell->accept_relaunch = true;
  auto accepted = app.dispatcher.invoke_and_wait("sys_relaunch_admin", Json::object());
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted.value(), Json(nullptr));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(fake.shell->relaunched.back(), "C:/Games/O'Brien/trelk.exe");
}

// Linux: the button starts the service and the desktop stays; no relaunch, no exit.
TEST_F(ShellCommands, WhereTheServiceIsAUnitTheButtonStartsItAndNeverRelaunches) {
  fake.shell->service_unit = true;
  fake.shell->exe = std::string("/usr/bin/trelk");
  struct Case {
    const char* name;
    int answers_after;  // pings that go unanswered before the service answers; -1 never
    std::function<Result<std::string>(const std::function<bool()>&)> start;
    const char* want_error;
    ErrorKind want_kind;
  };
  auto refused = [](const std::function<bool()>&) {
    return Result<std::string>::failure("Запуск службы отменён", ErrorKind::NotPermitted);
  };
  const Case cases[] = {
      {"answers after a few pings", 3, nullptr, nullptr, ErrorKind::Other},
      {"never answers", -1, nullptr, "Служба запущена, но не отвечает",
       ErrorKind::ServiceUnresponsive},
      {"refused", -1, refused, "Запуск службы отменён", ErrorKind::NotPermitted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pings = 0;
    app.service_call = [&](const Json& request) -> std::optional<Json> {
      EXPECT_EQ(request, (Json{{"op", "ping"}}));
      if (c.answers_after < 0 || pings++ < c.answers_after) return std::nullopt;
      return Json{{"ok", true}};
    };
    fake.shell->start = c.start ? c.start : [](const std::function<bool()>& answers) {
      for (int i = 0; i < 10; ++i) {
        if (answers()) return Result<std::string>(std::string("fake"));
      }
      return Result<std::string>::failure("Служба запущена, но не отвечает",
                                          ErrorKind::ServiceUnresponsive);
    };
    auto r = app.dispatcher.invoke_and_wait("sys_relaunch_admin", Json::object());
    if (c.want_error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.want_error);
      EXPECT_EQ(r.kind(), c.want_kind);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value(), Json(nullptr));
    }
    EXPECT_EQ(fake.shell->service_starts.back(), "/usr/bin/trelk");
  }
  EXPECT_TRUE(fake.shell->relaunched.empty());
  EXPECT_TRUE(exits.empty());
}

TEST_F(ShellCommands, RelaunchReportsAnUnknownExecutablePath) {
  fake.shell->exe = Result<std::string>::failure("Не удалось определить путь программы (код 5)");
  auto r = app.dispatcher.invoke_and_wait("sys_relaunch_admin", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Не удалось определить путь программы (код 5)");
  EXPECT_TRUE(fake.shell->relaunched.empty());
}

}  // namespace
}  // namespace trelk
