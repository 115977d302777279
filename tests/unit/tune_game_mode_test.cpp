// Game mode apply and restore, the update-service routines and the memory purge,
// on fakes: the snapshot each measure records and what the restore undoes.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "app/app.hpp"
#include "core/paths.hpp"
#include "platform/fake/fake_platform.hpp"
#include "sys/game_mode.hpp"

namespace trelk {
namespace {

namespace fs = std::filesystem;

// Used as the active plan in the power cases and as the plan a restore switches back to.
// ActiveScheme expects parse_active_scheme to turn the uppercase form into exactly this lowercase
// text.
constexpr const char* kBalanced = "381b4222-f694-41f0-9635-85f6af4f2d3c";

// Every test gets a fresh fake platform, an App wired to it, its own temporary APPDATA folder and
// five running processes with pids 10 to 14.
class GameMode : public ::testing::Test {
 protected:
  // Members initialise in declaration order, not list order. fake and pool are declared before
  // app, so both exist before App takes them; procs then binds to the fake's process table.
  GameMode() : fake(make_fake_platform()), app(fake.platform, pool), procs(*fake.process) {
    static std::atomic<int> serial{0};
    // The folder name joins the gtest random seed, a per-process counter and a clock tick.
    // Consecutive tests and parallel runs therefore never share a record folder.
    dir = fs::temp_directory_path() /
          ("trelk-gamemode-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "-" + std::to_string(serial++) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    // The app resolves its data folder from APPDATA, which is why record is built under dir below.
    fake.shell->environment["APPDATA"] = path_to_utf8(dir);
    install_commands(app);
    // Stands in for the elevated service. Every request is kept in requests, and an unset reply
    // makes the call return nullopt, the same as an unreachable service.
    app.service_call = [this](const Json& request) -> std::optional<Json> {
      requests.push_back(request);
      if (!reply) return std::nullopt;
      return reply(request);
    };
    recover_paused_at_startup(app);
    // The crash record that apply writes and a restore or a start-up replay deletes.
    record = dir / kAppId / kGameModeFileName;
    // Test expectations rely on these roles: onedrive.exe and epicgameslauncher.exe get paused,
    // steam.exe stays because cs2.exe runs, and discord.exe is never paused.
    procs.add(10, "onedrive.exe");
    procs.add(11, "steam.exe");
    procs.add(12, "cs2.exe");
    procs.add(13, "discord.exe");
    procs.add(14, "epicgameslauncher.exe");
  }
  ~GameMode() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }

  // Runs the apply command synchronously and returns its snapshot. On failure it records a test
  // failure and returns a null Json, so later checks fail instead of reading an error.
  Json apply(std::vector<std::string> items) {
    auto r = app.dispatcher.invoke_and_wait("sys_apply_game_mode", Json{{"items", items}});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? r.value() : Json();
  }
  // Sends the snapshot the way the page would hand it back.
  void restore(const Json& snapshot) {
    auto r = app.dispatcher.invoke_and_wait("sys_restore", Json{{"snapshot", snapshot}});
    EXPECT_TRUE(r) << (r ? "" : r.error());
  }

  FakePlatform fake;
  WorkerPool pool;
  App app;
  FakeProcesses& procs;
  fs::path dir;
  fs::path record;
  std::function<Json(const Json&)> reply;  // unset: the service is unreachable
  // Every request sent to the service, in order. Tests check it to see whether a restore contacted
  // the service at all.
  std::vector<Json> requests;
};

// With no items, apply returns an all-default snapshot, calls nothing and writes no crash record,
// because there is nothing to undo.
TEST_F(GameMode, NoItemsChangeNothing) {
  auto s = apply({});
  EXPECT_EQ(s["powerPlan"], "");
  EXPECT_EQ(s["gameBarCapture"], true);
  EXPECT_EQ(s["gamebarTouched"], false);
  EXPECT_TRUE(s["appCapture"].is_null() && s["gameDvr"].is_null());
  for (const char* list : {"paused", "pausedPids", "priorities", "services", "skipped"}) {
    EXPECT_EQ(s[list], Json::array()) << list;
  }
  // at must come from the clock rather than stay zero.
  EXPECT_GT(s["at"].get<std::uint64_t>(), 1700000000000u);
  EXPECT_TRUE(procs.transcript().empty());
  EXPECT_TRUE(fake.tune.registry->transcript().empty());
  EXPECT_TRUE(fake.tune.power->transcript.empty());
  EXPECT_FALSE(fs::exists(record));
  // Written in ascending member order, like every record.
  EXPECT_EQ(to_text(s).rfind("{\"appCapture\":null,\"at\":", 0), 0u);
}

TEST_F(GameMode, PowerPlan) {
  // active is what the fake reports as the current plan, and nullopt means unreadable. installed
  // holds the plans setactive can switch to. want_plan is what gets recorded for the restore.
  // Worked trace: with balanced active and no ultimate plan, the ultimate switch fails, the high
  // one succeeds and balanced is recorded. When both fail, or the current plan can't be read, the
  // item is skipped and nothing is recorded.
  struct Case {
    const char* name;
    std::optional<std::string> active;
    std::set<std::string> installed;
    const char* want_plan;
    bool skipped;
    std::vector<std::string> calls;
  } cases[] = {
      {"balanced to ultimate",
       kBalanced,
       {kBalanced, kUltimatePlan, kHighPlan},
       kBalanced,
       false,
       {std::string("setactive ") + kUltimatePlan}},
      {"already high", kHighPlan, {kHighPlan}, "", false, {}},
      {"no ultimate: high, old plan kept",
       kBalanced,
       {kBalanced, kHighPlan},
       kBalanced,
       false,
       {std::string("setactive ") + kUltimatePlan, std::string("setactive ") + kHighPlan}},
      {"no high plan at all",
       kBalanced,
       {kBalanced},
       "",
       true,
       {std::string("setactive ") + kUltimatePlan, std::string("setactive ") + kHighPlan}},
      {"active plan unreadable", std::nullopt, {}, "", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& power = *fake.tune.power;
    // The fixture is shared by all cases, so the fake's plan, plans and transcript are reset each
    // time.
    power.plan = c.active;
    power.installed = c.installed;
    power.transcript.clear();
    auto s = apply({"power"});
    EXPECT_EQ(s["powerPlan"], c.want_plan);
    EXPECT_EQ(s["skipped"], c.skipped ? Json::array({"power"}) : Json::array());
    EXPECT_EQ(power.transcript, c.calls);
    // The restore switches back only when the plan was switched.
    power.transcript.clear();
    restore(s);
    // One setactive back to the old plan exactly when a plan was recorded; an empty powerPlan
    // makes the restore call nothing.
    EXPECT_EQ(power.transcript.size(), std::string(c.want_plan).empty() ? 0u : 1u);
  }
}

TEST_F(GameMode, LaunchersPausedUnlessAGameNeedsThem) {
  // The user pauses the launcher at pid 14 first, so game mode must leave that pause to the user.
  ASSERT_EQ(app.dispatcher.invoke_and_wait("sys_pause", Json{{"pid", 14}}).ok(), true);
  // The item is listed twice, yet suspend_count(10) stays 1: a repeated item is applied once.
  auto s = apply({"launchers", "launchers"});
  // steam.exe stays for cs2.exe; the Epic launcher was paused by the user already.
  EXPECT_EQ(s["pausedPids"], Json::array({10}));
  EXPECT_EQ(s["paused"], Json::parse(R"([{"exe":"onedrive.exe","pid":10}])"));
  EXPECT_EQ(procs.suspend_count(10), 1);
  EXPECT_EQ(procs.suspend_count(14), 1);
  EXPECT_EQ(procs.suspend_count(11), 0);
  EXPECT_EQ(procs.suspend_count(13), 0);  // voice tools are not paused
  // The shared paused set holds the user's pause and game mode's pause together.
  EXPECT_EQ(app.proc.paused.ids(), (std::set<std::uint32_t>{10, 14}));
  ASSERT_TRUE(fs::exists(record));

  restore(s);
  // The restore resumes only the pids it paused itself; pid 14 stays suspended and stays in the
  // set.
  EXPECT_EQ(procs.suspend_count(10), 0);
  EXPECT_EQ(procs.suspend_count(14), 1);
  EXPECT_EQ(app.proc.paused.ids(), (std::set<std::uint32_t>{14}));
  EXPECT_FALSE(fs::exists(record));
}

// Pid 10 now runs another program. Since the exe no longer matches the recorded one, the restore
// doesn't resume it, but it still drops the pid from the paused set.
TEST_F(GameMode, RestoreLeavesAReusedPidAloneButForgetsIt) {
  auto s = apply({"launchers"});
  procs.find(10)->exe = "notepad.exe";
  restore(s);
  EXPECT_EQ(procs.suspend_count(10), 1);
  EXPECT_TRUE(app.proc.paused.ids().empty());
}

// The snapshot keeps each value's prior state: null for an absent value, the number for a present
// one. The restore deletes the value that was absent and writes the old number back.
TEST_F(GameMode, GameBarValuesComeBackOrGo) {
  auto& reg = *fake.tune.registry;
  // AppCaptureEnabled absent, GameDVR_Enabled 1.
  reg.put_dword(RegRoot::CurrentUser, kGameConfigKey, kGameDvrEnabled, 1);
  auto s = apply({"gamebar"});
  EXPECT_TRUE(s["appCapture"].is_null());
  EXPECT_EQ(s["gameDvr"], 1);
  EXPECT_EQ(s["gameBarCapture"], true);
  EXPECT_EQ(s["gamebarTouched"], true);
  EXPECT_EQ(reg.find(RegRoot::CurrentUser, kGameDvrKey, kAppCapture)->number, 0u);
  restore(s);
  EXPECT_FALSE(reg.find(RegRoot::CurrentUser, kGameDvrKey, kAppCapture));
  EXPECT_EQ(reg.find(RegRoot::CurrentUser, kGameConfigKey, kGameDvrEnabled)->number, 1u);

  // A refused write (Linux has no registry at all) names the item.
  reg.refuse_writes = {kGameConfigKey};
  EXPECT_EQ(apply({"gamebar"})["skipped"], Json::array({"gamebar"}));
  // A registry that is missing altogether also ends as a skipped item, not an error.
  reg.available = false;
  EXPECT_EQ(apply({"gamebar"})["skipped"], Json::array({"gamebar"}));
}

// Every running game is raised to 128. Only classes that differed are recorded with their old
// value: dota2 was already 128, so it is left out, and cs2 at 32 and apex at 256 get their values
// back.
TEST_F(GameMode, PriorityOfRunningGames) {
  procs.add(15, "dota2.exe").priority = 128;
  procs.add(16, "r5apex.exe").priority = 256;
  auto s = apply({"priority"});
  EXPECT_EQ(s["priorities"], Json::parse("[[12,32],[16,256]]"));
  EXPECT_EQ(procs.find(12)->priority, 128u);
  EXPECT_EQ(procs.find(15)->priority, 128u);
  EXPECT_EQ(procs.find(16)->priority, 128u);
  restore(s);
  EXPECT_EQ(procs.find(12)->priority, 32u);
  EXPECT_EQ(procs.find(16)->priority, 256u);
}

TEST_F(GameMode, RestoreTrustsNothingOfThePage) {
  // An empty object must be a no-op.
  restore(Json::object());
  // powerPlan isn't a bare GUID, so no power call is made. Pid 10 is not a game. Of the entries
  // for pid 12, 7 is not an accepted class and "x" is not a number. A string pid is ignored, a
  // non-array services field sends no request, and a non-bool gamebarTouched writes no registry
  // value.
  restore(Json::parse(R"({
    "powerPlan": "x /delete 381b4222-f694-41f0-9635-85f6af4f2d3c",
    "priorities": [[10, 256], [12, 256], [12, 7], [12, "x"], "junk"],
    "paused": [{"pid": "10", "exe": "onedrive.exe"}, 5],
    "services": "wuauserv",
    "gamebarTouched": "yes"
  })"));
  EXPECT_TRUE(fake.tune.power->transcript.empty());
  EXPECT_TRUE(fake.tune.registry->transcript().empty());
  // Only the game got a class, and only a real one.
  EXPECT_EQ(procs.transcript(), std::vector<std::string>{"priority 12 256"});
  EXPECT_TRUE(requests.empty());
}

// A full snapshot must survive a write and read unchanged.
TEST_F(GameMode, SnapshotReadsLeniently) {
  Snapshot s;
  s.power_plan = kBalanced;
  s.paused = {{10, "onedrive.exe"}};
  s.paused_pids = {10};
  s.priorities = {{12, 32}};
  s.app_capture = 0;
  s.gamebar_touched = true;
  s.services = {"bits"};
  s.at = 5;
  EXPECT_EQ(to_json(read_snapshot(to_json(s))), to_json(s));

  // Reading keeps what is valid and drops the rest: negative or fractional numbers become empty
  // optionals, a non-numeric at becomes 0, and lists keep only well-typed elements.
  auto odd = read_snapshot(Json::parse(
      R"({"appCapture":-1,"gameDvr":1.5,"at":"now","pausedPids":[1,-2,"3"],"skipped":[1,"power"]})"));
  EXPECT_FALSE(odd.app_capture);
  EXPECT_FALSE(odd.game_dvr);
  EXPECT_EQ(odd.at, 0u);
  EXPECT_EQ(odd.paused_pids, std::vector<std::uint32_t>{1});
  EXPECT_EQ(odd.skipped, std::vector<std::string>{"power"});
  // An absent gameBarCapture reads as false, though a fresh apply reports true.
  EXPECT_FALSE(odd.game_bar_capture);
  // A snapshot that isn't an object reads like an empty one.
  EXPECT_EQ(to_json(read_snapshot(Json::array())), to_json(read_snapshot(Json::object())));
}

TEST_F(GameMode, UpdateServices) {
  auto& svc = *fake.tune.services;
  struct Case {
    const char* name;
    std::function<Json(const Json&)> reply;
    // running is what the in-process fallback sees as running, and refuse holds the names it is
    // denied. A service reply is used when ok is true; the non-string 3 in stopped is dropped.
    // With no service, or ok false, the stop runs in process. The item is skipped only when access
    // was denied and nothing was stopped.
    std::set<std::string> running;
    std::set<std::string> refuse;
    Json want_services;
    bool skipped;
  } cases[] = {
      {"service stopped them",
       [](const Json&) {
         return Json::parse(R"({"ok":true,"stopped":["wuauserv",3,"bits"],"denied":false})");
       },
       {},
       {},
       Json::array({"wuauserv", "bits"}),
       false},
      {"service denied all",
       [](const Json&) { return Json::parse(R"({"ok":true,"stopped":[],"denied":true})"); },
       {},
       {},
       Json::array(),
       true},
      {"no service: in process",
       nullptr,
       {"wuauserv", "dosvc"},
       {},
       Json::array({"wuauserv", "dosvc"}),
       false},
      {"service failed: in process",
       [](const Json&) { return Json::parse(R"({"ok":false})"); },
       {"bits"},
       {},
       Json::array({"bits"}),
       false},
      {"denied but one stopped", nullptr, {"bits"}, {"wuauserv"}, Json::array({"bits"}), false},
      {"denied, none stopped", nullptr, {}, {"wuauserv"}, Json::array(), true},
      {"nothing running", nullptr, {}, {}, Json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's service_call reads this member on each request.
    reply = c.reply;
    svc.running = c.running;
    svc.refuse = c.refuse;
    auto s = apply({"updates"});
    EXPECT_EQ(s["services"], c.want_services);
    EXPECT_EQ(s["skipped"], c.skipped ? Json::array({"updates"}) : Json::array());
  }
}

TEST_F(GameMode, StartServicesOnlyFromTheList) {
  auto& svc = *fake.tune.services;
  reply = [](const Json&) { return Json::parse(R"({"ok":false,"error":"x"})"); };
  // The request carries the names exactly as given. Because the service fails, the in-process
  // start runs and starts only bits: spooler is not on the list and the uppercase WUAUSERV doesn't
  // match it.
  restore(Json::parse(R"({"services":["spooler","WUAUSERV","bits"]})"));
  EXPECT_EQ(requests.back(),
            Json::parse(R"({"op":"start_services","names":["spooler","WUAUSERV","bits"]})"));
  EXPECT_EQ(svc.transcript(), std::vector<std::string>{"start bits"});
  // The service's own operation applies the same list.
  auto op = app.service_ops.start_services({"spooler", "WUAUSERV"});
  EXPECT_TRUE(op);
  EXPECT_EQ(svc.transcript().size(), 1u);
}

TEST_F(GameMode, Purge) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    const char* name;
    std::function<Json(const Json&)> reply;
    // caches holds the cache sizes the fake reports, in order. status is what the in-process purge
    // returns, and want is the freed MiB as text or the error text. Worked numbers: 900 MiB down
    // to 100 MiB plus 5 bytes is 5 bytes short of 800 MiB, which floors to 799. A grown or unknown
    // cache gives 0, never a negative number. A service reply with ok false and no error text
    // yields the default service-error message.
    std::vector<std::optional<std::uint64_t>> caches;
    PurgeStatus status;
    std::string want;  // the number, or the error text
  } cases[] = {
      {"service freed",
       [](const Json&) { return Json::parse(R"({"ok":true,"freedMb":12})"); },
       {},
       PurgeStatus::Done,
       "12"},
      {"service reply without the number",
       [](const Json&) { return Json::parse(R"({"ok":true})"); },
       {},
       PurgeStatus::Done,
       "invalid reply `freedMb` for operation `purge_standby`: expected an unsigned integer, got "
       "nothing"},
      {"service failed without text",
       [](const Json&) { return Json::parse(R"({"ok":false})"); },
       {},
       PurgeStatus::Done,
       "Ошибка службы"},
      {"service failed with text",
       [](const Json&) { return Json::parse(R"({"ok":false,"error":"Нет"})"); },
       {},
       PurgeStatus::Done,
       "Нет"},
      {"in process: cache shrank", nullptr, {900 * MiB, 100 * MiB + 5}, PurgeStatus::Done, "799"},
      {"in process: cache grew", nullptr, {100 * MiB, 300 * MiB}, PurgeStatus::Done, "0"},
      {"in process: cache unknown", nullptr, {std::nullopt}, PurgeStatus::Done, "0"},
      {"in process: no rights", nullptr, {0}, PurgeStatus::NoPrivilege, kNeedAdmin},
      {"in process: refused",
       nullptr,
       {0},
       PurgeStatus::Refused,
       kThisOs == OsFamily::Windows ? "Windows не дала очистить память"
                                    : "Система не дала очистить память"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply = c.reply;
    *fake.tune.memory = FakeMemory();
    fake.tune.memory->caches = c.caches;
    fake.tune.memory->status = c.status;
    auto r = app.dispatcher.invoke_and_wait("sys_purge_memory", Json::object());
    EXPECT_EQ(r ? to_text(r.value()) : r.error(), c.want);
    // The in-process purge runs only when the service is unreachable; any reply, even ok false,
    // prevents it.
    EXPECT_EQ(fake.tune.memory->purges, c.reply ? 0 : 1);
  }
  // Game mode's "memory": a failed service reply is not retried in process.
  reply = [](const Json&) { return Json::parse(R"({"ok":false})"); };
  EXPECT_EQ(apply({"memory"})["skipped"], Json::array({"memory"}));
  reply = nullptr;
  fake.tune.memory->status = PurgeStatus::NoPrivilege;
  // With no service, missing rights also mark the item skipped.
  EXPECT_EQ(apply({"memory"})["skipped"], Json::array({"memory"}));
}

TEST_F(GameMode, ACrashRecordIsReplayedOnce) {
  // The record written at apply time holds what start-up needs to undo after a crash.
  auto s = apply({"power", "launchers", "gamebar"});
  ASSERT_TRUE(fs::exists(record));
  auto recorded = parse_json(*read_text_file(record));
  ASSERT_TRUE(recorded);
  EXPECT_EQ((*recorded)["powerPlan"], kBalanced);
  // Here pid 14 wasn't paused beforehand, so game mode paused both launchers and recorded both.
  EXPECT_EQ((*recorded)["pausedPids"], Json::array({10, 14}));

  // The replay switches the plan back, resumes both pids and deletes the record.
  replay_game_mode_at_startup(app);
  EXPECT_EQ(fake.tune.power->plan, kBalanced);
  EXPECT_EQ(procs.suspend_count(10), 0);
  EXPECT_EQ(procs.suspend_count(14), 0);
  EXPECT_FALSE(fs::exists(record));
  // The page's own restore afterwards is harmless.
  restore(s);
  EXPECT_EQ(fake.tune.power->plan, kBalanced);

  // A record that is no snapshot undoes nothing and goes.
  std::ofstream(record) << "[1,2";
  // A truncated JSON record must lead to no power call, and it is still deleted.
  fake.tune.power->transcript.clear();
  replay_game_mode_at_startup(app);
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(fake.tune.power->transcript.empty());
}

// Feral GameMode does not track who registered a game: an unregister drops anyone's
// registration. A game started with `gamemoderun` (here cs2.exe, pid 12) must keep
// its registration through a restore and through a crash replay.
TEST_F(GameMode, GameModeTakesBackOnlyWhatItRegistered) {
  // The fake daemon is moved into the platform; gamedaemon keeps a reference to watch
  // registrations. Pid 12 is registered beforehand, as a game launched under the daemon would be.
  auto daemon = std::make_unique<FakeGameModeDaemon>();
  auto& gamemoded = *daemon;
  fake.platform.gamemoded = std::move(daemon);
  gamemoded.registered.insert(12);
  procs.add(15, "dota2");  // the native Linux build
  procs.add(16, "r5apex.exe");

  // No items are named, yet the games not yet registered get registered and recorded under
  // gamemode, so a crash record is written too.
  auto s = apply({});
  EXPECT_EQ(s["gamemode"],
            Json::parse(R"([{"exe":"dota2","pid":15},{"exe":"r5apex.exe","pid":16}])"));
  ASSERT_TRUE(fs::exists(record));

  // The crash replay unregisters its own games only; pid 16 now runs another
  // program (pids are reused), so it is left alone too.
  procs.find(16)->exe = "notepad.exe";
  gamemoded.transcript.clear();
  replay_game_mode_at_startup(app);
  // Only pid 15 is unregistered: 12 was never game mode's, and 16 now runs another exe.
  EXPECT_EQ(gamemoded.transcript, (std::vector<std::string>{"unregister 15"}));
  EXPECT_EQ(gamemoded.registered, (std::set<std::uint32_t>{12, 16}));
  EXPECT_FALSE(fs::exists(record));

  // A snapshot from an older version names no games: nobody is unregistered.
  gamemoded.transcript.clear();
  // The snapshot has no gamemode field, so there is nothing to take back.
  restore(Json{{"powerPlan", ""}});
  EXPECT_TRUE(gamemoded.transcript.empty());
}

// The GUID is found anywhere in the text and lowercased. Localised labels and a no-break space
// around it are tolerated, while a truncated GUID or empty text gives nullopt.
TEST(ActiveScheme, ReadsPowercfgOutput) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"Power Scheme GUID: 381B4222-F694-41F0-9635-85F6AF4F2D3C  (Balanced)\r\n",
       "381b4222-f694-41f0-9635-85f6af4f2d3c"},
      {"GUID схемы питания: 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c\u00a0(Высокая)", kHighPlan},
      {"no guid here 12345678-1234-1234-1234", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_active_scheme(c.text), c.want);
  }
  EXPECT_TRUE(is_guid(kBalanced));
  // One non-hex character is enough to reject the whole string.
  EXPECT_FALSE(is_guid("381b4222-f694-41f0-9635-85f6af4f2d3g"));
  // The hyphens must sit at fixed positions, so one misplaced hyphen fails the check.
  EXPECT_FALSE(is_guid("381b4222f-694-41f0-9635-85f6af4f2d3c"));
}

}  // namespace
}  // namespace trelk
