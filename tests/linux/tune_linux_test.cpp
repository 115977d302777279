// The Linux edition of PC optimisation, for real: a power-profiles-daemon and a
// Feral GameMode stand-in on a private dbus-daemon, nice values of a two-thread
// child, a drm fixture, XDG autostart folders, the page-cache drop, and the
// commands from outside through `trelk --invoke`.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "app/app.hpp"
#include "core/paths.hpp"
#include "linux/child_linux.hpp"
#include "linux/private_bus_linux.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/linux/process_linux.hpp"
#include "platform/linux/tune_linux.hpp"
#include "sys/game_mode.hpp"
#include "sys/games.hpp"

namespace trelk {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// mkdtemp rewrites the trailing XXXXXX of the buffer in place and creates that directory (mode
// 0700), so temp_dir("tune") gives a fresh folder such as /tmp/trelk-tune-a1B2c3 for each call.
fs::path temp_dir(const char* what) {
  std::string pattern = std::string("/tmp/trelk-") + what + "-XXXXXX";
  return ::mkdtemp(pattern.data());
}

// Parent folders are created first, so a fixture can name a deep path in one call. The stream
// truncates any existing file and writes the text byte for byte.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Stand-ins for power-profiles-daemon and Feral GameMode on a private bus.
class StandInBus {
 public:
  // The private bus keeps its files under `dir`; nothing is owned on it until serve() is called.
  explicit StandInBus(const fs::path& dir) : bus_(dir) {}
  bool up() const { return bus_.up(); }
  const std::string& address() const { return bus_.address(); }

  // Serves power-profiles-daemon with `profiles`, "balanced" active, and Feral
  // GameMode when `gamemode`.
  bool serve(std::vector<std::string> profiles, bool gamemode) {
    // profiles_ is set before the serving thread starts, because the property callbacks read it
    // without taking mutex_.
    profiles_ = std::move(profiles);
    // The callback runs on the bus's own connection, and its result is whether every requested
    // name could be owned.
    return bus_.serve([this, gamemode](GDBusConnection* c) { return own(c, gamemode); });
  }

  // active_, calls_ and registered_ are written by callbacks on the serving thread, so the test
  // thread reads them only under mutex_; calls() hands back a copy.
  std::string active() {
    std::lock_guard lock(mutex_);
    return active_;
  }
  void set_active(std::string p) {
    std::lock_guard lock(mutex_);
    active_ = std::move(p);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Only two properties exist in the introspection XML, so any name other than ActiveProfile is
  // answered with the Profiles list. Each entry is a dictionary holding Profile and a fixed Driver
  // string.
  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* name, GError**, gpointer self_ptr) {
    auto* self = static_cast<StandInBus*>(self_ptr);
    // active() takes mutex_ itself, so this branch must not already hold the lock, because
    // std::mutex is not recursive.
    if (std::string(name) == "ActiveProfile") return g_variant_new_string(self->active().c_str());
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("aa{sv}"));
    for (const auto& p : self->profiles_) {
      GVariantBuilder entry;
      g_variant_builder_init(&entry, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&entry, "{sv}", "Profile", g_variant_new_string(p.c_str()));
      g_variant_builder_add(&entry, "{sv}", "Driver", g_variant_new_string("placeholder"));
      g_variant_builder_add_value(&list, g_variant_builder_end(&entry));
    }
    return g_variant_builder_end(&list);
  }
  // Every attempted write is logged as "set <name>" before it is checked, so a refused name still
  // shows up in calls(). An unlisted name gets InvalidArgs and leaves active_ unchanged.
  static gboolean set_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GVariant* value, GError** error, gpointer self_ptr) {
    auto* self = static_cast<StandInBus*>(self_ptr);
    std::string p = g_variant_get_string(value, nullptr);
    std::lock_guard lock(self->mutex_);
    self->calls_.push_back("set " + p);
    if (std::find(self->profiles_.begin(), self->profiles_.end(), p) == self->profiles_.end()) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such profile");
      return FALSE;
    }
    self->active_ = p;
    return TRUE;
  }
  // Both methods take (caller pid, game pid) and only the game pid is logged and tracked. Register
  // returns 0 for a new pid and -1 for a known one. Unregister returns 0 for a known pid and -1
  // otherwise. Example: Register 42 gives 0, a second Register 42 gives -1, Unregister 42 gives 0,
  // and Unregister 42 again gives -1.
  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                          gpointer self_ptr) {
    auto* self = static_cast<StandInBus*>(self_ptr);
    gint32 caller = 0;
    gint32 game = 0;
    g_variant_get(args, "(ii)", &caller, &game);
    gint32 status = 0;
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::string(method) + " " + std::to_string(game));
      // As gamemoded: a known pid is refused, whoever registered it.
      bool known = self->registered_.count(game) != 0;
      if (std::string(method) == "RegisterGameByPID") {
        status = known ? -1 : 0;
        self->registered_.insert(game);
      } else {
        status = known ? 0 : -1;
        self->registered_.erase(game);
      }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", status));
  }

  // The power interface has only property handlers and the GameMode interface has only a method
  // handler. `this` is the user data that the static callbacks cast back. GameMode is owned only
  // when asked for and only after the power name was owned.
  bool own(GDBusConnection* c, bool gamemode) {
    static const GDBusInterfaceVTable power_vtable = {nullptr, get_property, set_property, {}};
    static const GDBusInterfaceVTable gamemode_vtable = {method_call, nullptr, nullptr, {}};
    bool ok = test::own_name(c, "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles",
                             "<node><interface name='net.hadess.PowerProfiles'>"
                             "<property name='ActiveProfile' type='s' access='readwrite'/>"
                             "<property name='Profiles' type='aa{sv}' access='read'/>"
                             "</interface></node>",
                             &power_vtable, this);
    if (ok && gamemode) {
      ok = test::own_name(c, "com.feralinteractive.GameMode", "/com/feralinteractive/GameMode",
                          "<node><interface name='com.feralinteractive.GameMode'>"
                          "<method name='RegisterGameByPID'><arg type='i' direction='in'/>"
                          "<arg type='i' direction='in'/><arg type='i' direction='out'/></method>"
                          "<method name='UnregisterGameByPID'><arg type='i' direction='in'/>"
                          "<arg type='i' direction='in'/><arg type='i' direction='out'/></method>"
                          "</interface></node>",
                          &gamemode_vtable, this);
    }
    return ok;
  }

  // Guards active_, calls_ and registered_; profiles_ is fixed once serving starts.
  std::mutex mutex_;
  std::string active_ = "balanced";
  std::vector<std::string> profiles_;
  std::vector<std::string> calls_;
  std::set<gint32> registered_;
  // Last, so that its serving thread stops before the state it serves goes.
  test::PrivateBus bus_;
};

// A copy of a program under a game's name, so the process list sees that name.
class Named {
 public:
  // The child runs from a copy of `program` renamed to `name`, so /proc shows the game's name as
  // its command.
  Named(const fs::path& dir, const std::string& name, const std::string& program,
        std::vector<std::string> args)
      : child_(launch(dir, name, program, std::move(args))) {}
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid); }
  // The command name in /proc/PID/stat is wrapped in parentheses and may itself contain spaces or
  // ')', so the last ')' is searched and the state letter sits two characters after it. Example:
  // "812 (cs2.exe) S 1 …" gives 'S'. An unreadable or short file gives 0.
  char state() const {
    std::ifstream in("/proc/" + std::to_string(child_.pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
  }

 private:
  // The copy is made once per folder and name, so two children with one name share the binary. The
  // copy's path becomes argv[0].
  static test::Child launch(const fs::path& dir, const std::string& name,
                            const std::string& program, std::vector<std::string> args) {
    auto copy = dir / "bin" / name;
    fs::create_directories(copy.parent_path());
    // copy_file fails when the target already exists, hence the check.
    if (!fs::exists(copy)) fs::copy_file(program, copy);
    args.insert(args.begin(), copy.string());
    return test::spawn(args, {}, false);
  }
  test::Child child_;
};

// Each test gets a real platform and an App with all commands installed. Every service_call
// answers empty, so commands act as if no privileged service is reachable.
class TuneLinux : public ::testing::Test {
 protected:
  // Members are built in declaration order (platform, pool, app), so app receives an already built
  // platform and pool; dir is only set in the body.
  TuneLinux() : platform(make_platform()), app(platform, pool) {
    dir = temp_dir("tune");
    install_commands(app);
    app.service_call = [](const Json&) -> std::optional<Json> { return std::nullopt; };
  }
  ~TuneLinux() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
  Platform platform;
  WorkerPool pool;
  App app;
  fs::path dir;
};

TEST_F(TuneLinux, PowerProfilesAndFeralGameMode) {
  StandInBus bus(dir);
  ASSERT_TRUE(bus.up());
  // No daemon on the bus yet: no plan, nothing registered, silently.
  platform.power = std::make_unique<LinuxPower>(bus.address());
  platform.gamemoded = std::make_unique<LinuxGameModeDaemon>(bus.address());
  Named game(dir, "cs2.exe", "/bin/sleep", {"60"});
  // The copy must be running (sleeping) before apply, or the process list would not yet show
  // cs2.exe.
  ASSERT_TRUE(eventually([&] { return game.state() == 'S'; }));
  auto apply = [&](std::vector<std::string> items) {
    // value() expects the command to succeed; the result is the snapshot JSON.
    return app.dispatcher.invoke_and_wait("sys_apply_game_mode", Json{{"items", items}}).value();
  };
  EXPECT_EQ(apply({"power"})["skipped"], Json::array({"power"}));

  ASSERT_TRUE(bus.serve({"power-saver", "balanced", "performance"}, true));
  // With the daemon up, apply switches to "performance" and records the previous profile,
  // "balanced", in the snapshot.
  auto s = apply({"power"});
  EXPECT_EQ(s["powerPlan"], "balanced");
  EXPECT_EQ(s["skipped"], Json::array());
  EXPECT_EQ(bus.active(), "performance");
  // highPerfPower is true here because the served list contains "performance".
  auto facts = app.dispatcher.invoke_and_wait("sys_pc_facts", Json::object()).value();
  EXPECT_EQ(facts["highPerfPower"], true);

  // A restore takes only a profile the daemon lists.
  app.dispatcher.invoke_and_wait("sys_restore",
                                 Json{{"snapshot", Json{{"powerPlan", "x --delete"}}}});
  // "x --delete" is not among the listed profiles, so the restore does not even attempt the write
  // (checked by the zero count below).
  EXPECT_EQ(bus.active(), "performance");
  app.dispatcher.invoke_and_wait("sys_restore", Json{{"snapshot", s}});
  EXPECT_EQ(bus.active(), "balanced");
  auto pid = std::to_string(game.pid());
  auto calls = bus.calls();
  // Although the items named only "power", apply registered the running cs2.exe with GameMode and
  // the restore unregistered it.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "RegisterGameByPID " + pid), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "UnregisterGameByPID " + pid), calls.end());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "set x --delete"), 0);
}

// A native Linux build started with `gamemoderun %command%` is registered before
// trelk looks: game mode's restore must leave it registered.
TEST_F(TuneLinux, GameModeKeepsARegistrationItDidNotMake) {
  StandInBus bus(dir);
  ASSERT_TRUE(bus.up());
  ASSERT_TRUE(bus.serve({"balanced"}, true));
  platform.gamemoded = std::make_unique<LinuxGameModeDaemon>(bus.address());
  Named own(dir, "cs2", "/bin/sleep", {"60"});
  Named ours(dir, "dota2", "/bin/sleep", {"60"});
  ASSERT_TRUE(eventually([&] { return own.state() == 'S' && ours.state() == 'S'; }));
  // Registered directly through the port, so the bus already knows this pid and refuses apply's
  // own Register for it.
  ASSERT_TRUE(platform.gamemoded->register_game(own.pid()));

  auto s = app.dispatcher.invoke_and_wait("sys_apply_game_mode", Json{{"items", Json::array()}});
  ASSERT_TRUE(s);
  // Only dota2, the pid whose registration this apply made, lands in the snapshot, so restore has
  // no record of cs2.
  EXPECT_EQ(s.value()["gamemode"], Json::array({Json{{"exe", "dota2"}, {"pid", ours.pid()}}}));
  app.dispatcher.invoke_and_wait("sys_restore", Json{{"snapshot", s.value()}});
  auto calls = bus.calls();
  // The restore unregisters exactly the listed pid: zero calls for cs2 and one for dota2.
  EXPECT_EQ(
      std::count(calls.begin(), calls.end(), "UnregisterGameByPID " + std::to_string(own.pid())),
      0);
  EXPECT_EQ(
      std::count(calls.begin(), calls.end(), "UnregisterGameByPID " + std::to_string(ours.pid())),
      1);
}

TEST_F(TuneLinux, NoPerformanceProfileMeansNoSwitch) {
  StandInBus bus(dir);
  ASSERT_TRUE(bus.up());
  ASSERT_TRUE(bus.serve({"power-saver", "balanced"}, false));
  platform.power = std::make_unique<LinuxPower>(bus.address());
  auto s = app.dispatcher.invoke_and_wait("sys_apply_game_mode",
                                          Json{{"items", Json::array({"power"})}});
  // No "performance" entry means power is reported skipped, and the empty log shows no profile
  // write was tried.
  EXPECT_EQ(s.value()["skipped"], Json::array({"power"}));
  EXPECT_TRUE(bus.calls().empty());
}

// nice values of every thread of /proc/PID/task.
std::vector<int> thread_nices(std::uint32_t pid) {
  // Each entry of /proc/PID/task is one thread; its stat is parsed like the process stat.
  std::vector<int> out;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The substring starts just past ") ", so the first token read is field 3 (state). The loop
    // then reads tokens up to field 19, leaving `field` holding the nice value.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // state is field 3; nice is field 19.
    for (int i = 3; i <= 19 && rest >> field; ++i) {
    }
    out.push_back(std::stoi(field));
  }
  return out;
}

TEST_F(TuneLinux, PriorityOnEveryThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "raising a priority needs root";
  // The script starts one extra thread, so the process has exactly two tasks whose nice values can
  // be checked.
  Named game(dir, "cs2.exe", "/usr/bin/python3",
             {"-c",
              "import threading,time\nthreading.Thread(target=time.sleep,args=(60,)).start()\n"
              "time.sleep(60)"});
  // Waits until both threads exist; checking earlier could see only the main thread.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    auto it = fs::directory_iterator("/proc/" + std::to_string(game.pid()) + "/task", ec);
    return !ec && std::distance(it, fs::directory_iterator()) == 2;
  }));
  // Straight through the port: game mode's "priority" would raise every game on
  // the machine, and other programs' nice values are not ours to change.
  auto& procs = *platform.process;
  // A fresh process (nice 0) reads back as class 32. Setting class 128 gives nice -10 on both
  // threads, and setting 32 brings both back to 0.
  EXPECT_EQ(procs.priority_class(game.pid()), 32u);
  ASSERT_TRUE(procs.set_priority_class(game.pid(), 128));
  EXPECT_EQ(thread_nices(game.pid()), (std::vector<int>{-10, -10}));
  EXPECT_EQ(procs.priority_class(game.pid()), 128u);
  ASSERT_TRUE(procs.set_priority_class(game.pid(), 32));
  EXPECT_EQ(thread_nices(game.pid()), (std::vector<int>{0, 0}));
  // class_for_nice maps nice 3 to 32, 15 to 64 and -15 to 128.
  EXPECT_EQ(class_for_nice(3), 32u);
  EXPECT_EQ(class_for_nice(15), 64u);
  EXPECT_EQ(class_for_nice(-15), 128u);
}

TEST(TuneLinuxFacts, DrmCardsWithAPciParent) {
  auto dir = temp_dir("drm");
  // The pci.ids fixture has a vendor line and a tab-indented device line under it; vendor 1234 has
  // no device lines.
  write(dir / "pci.ids",
        "10de  NVIDIA Corporation\n\t2484  GA104 [GeForce RTX 3070]\n"
        "1234  Someone\n");
  // Each card gets device/vendor, device/device and a `subsystem` symlink whose target ends in
  // bus/<bus>, which is what separates PCI cards from others.
  auto card = [&](const std::string& name, const char* bus, const char* vendor) {
    auto device = dir / "drm" / name / "device";
    fs::create_directories(device);
    write(device / "vendor", std::string(vendor) + "\n");
    write(device / "device", "0x2484\n");
    fs::create_symlink(std::string("../../../bus/") + bus, device / "subsystem");
  };
  card("card0", "pci", "0x10de");
  card("card1", "platform", "0x10de");  // a virtual display: no PCI parent
  card("card2", "pci", "0xabcd");
  fs::create_directories(dir / "drm" / "card0-HDMI-A-1");
  fs::create_directories(dir / "drm" / "renderD128");
  LinuxFacts facts((dir / "drm").string(), (dir / "pci.ids").string());
  // card0 is named from pci.ids (vendor plus device). card2's vendor is not in the table, so it
  // falls back to "PCI abcd:2484". card1 (platform bus) and the connector and render folders are
  // not listed.
  EXPECT_EQ(
      facts.display_adapters(),
      (std::vector<std::string>{"NVIDIA Corporation GA104 [GeForce RTX 3070]", "PCI abcd:2484"}));
  // system_drive reads the real machine, so only its consistency is checked.
  auto disk = facts.system_drive();
  ASSERT_TRUE(disk);
  EXPECT_GT(disk->total, 0u);
  EXPECT_LE(disk->available, disk->total);
  // A missing drm folder yields an empty list.
  EXPECT_TRUE(LinuxFacts((dir / "none").string()).display_adapters().empty());
  fs::remove_all(dir);
}

TEST(TuneLinuxStartup, UserEntriesShadowSystemOnes) {
  auto dir = temp_dir("autostart");
  auto entry = [&](const fs::path& folder, const char* name, const char* extra) {
    write(folder / "autostart" / name,
          std::string("[Desktop Entry]\nType=Application\nExec=true\n") + extra);
  };
  // Expected outcome: user b is hidden and shadows sys1's b; c is disabled; sys1's d shadows
  // sys2's hidden d, so the earlier folder wins; e counts; notes.txt is not a .desktop entry. That
  // leaves a, d and e.
  entry(dir / "user", "a.desktop", "");
  entry(dir / "user", "b.desktop", "Hidden=true\n");
  entry(dir / "sys1", "b.desktop", "");
  entry(dir / "sys1", "c.desktop", "X-GNOME-Autostart-enabled=false\n");
  entry(dir / "sys1", "d.desktop", "");
  entry(dir / "sys2", "d.desktop", "Hidden=true\n");
  entry(dir / "sys2", "e.desktop", "");
  write(dir / "sys2" / "autostart" / "notes.txt", "x");
  std::map<std::string, std::string> env = {
      {"XDG_CONFIG_HOME", (dir / "user").string()},
      {"XDG_CONFIG_DIRS", (dir / "sys1").string() + ":" + (dir / "sys2").string()}};
  FakeShell shell;
  // The environment is read through the lambda, so the XDG variables come from `env` rather than
  // the real process environment.
  LinuxStartup startup(
      [&env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
      },
      &shell);
  EXPECT_EQ(startup.count(), 3u);  // a, d, e
  startup.open();
  EXPECT_EQ(shell.opened, std::vector<std::string>{"file://" + (dir / "user/autostart").string()});
  fs::remove_all(dir);
}

TEST(TuneLinuxFolders, ScanFindsGamesAndSkipsLinks) {
  auto dir = temp_dir("scan");
  std::string deep = (dir / "game").string();
  // Each level d1..d7 holds a cs2.exe, seven copies in all at growing depth.
  for (int level = 1; level <= 7; ++level) {
    deep += "/d" + std::to_string(level);
    write(fs::path(deep) / "cs2.exe", "");
  }
  // The link points back at the game folder. Following it would list the same files again under
  // loop/, so a count of 6 shows the link is skipped and the seventh, deepest copy is not reached.
  fs::create_directory_symlink(dir / "game", dir / "game" / "loop");
  LinuxFolders folders;
  auto found = scan_game_exes(folders, (dir / "game").string());
  EXPECT_EQ(found.size(), 6u);
  fs::remove_all(dir);
}

TEST(TuneLinuxMemory, CleanCacheIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "drop_caches needs root";
  if (::access("/usr/bin/fincore", X_OK) != 0) GTEST_SKIP() << "no fincore";
  auto dir = temp_dir("purge");
  auto file = dir / "cached.bin";
  {
    // Writes a 64 MiB file (64 blocks of 1 MiB).
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) out << block;
  }
  ::sync();  // dirty pages stay in the cache: the drop takes clean ones only
  auto resident = [&] {
    auto text = test::run(
        {"/usr/bin/fincore", "--bytes", "--noheadings", "--output", "RES", file.string()});
    // fincore prints the resident byte count for the file; empty output counts as nothing
    // resident.
    return text.empty() ? 0ull : std::stoull(text);
  };
  // Some file systems keep no page cache for the file, and then the drop cannot be observed.
  if (resident() == 0) GTEST_SKIP() << "the file system keeps no page cache here";
  LinuxMemory memory;
  ASSERT_TRUE(memory.cache_bytes());
  auto freed = purge_standby_list(memory);
  ASSERT_TRUE(freed) << freed.error();
  // After the purge less than 1 MiB of the file may stay resident.
  EXPECT_LT(resident(), 1ull << 20);
  fs::remove_all(dir);
}

// `trelk --invoke` with its own HOME and data folder, standard error included.
std::string invoke(const fs::path& home, const std::vector<std::string>& args,
                   std::vector<std::string> prefix = {}) {
  // The prefix (for example a setpriv command line) comes first so it wraps env and the
  // executable.
  std::vector<std::string> argv = std::move(prefix);
  // HOME and APPDATA point into the fixture, and the service socket path points to a file nobody
  // listens on, so the command runs without a service.
  for (std::string a : {std::string("/usr/bin/env"), "HOME=" + home.string(),
                        "APPDATA=" + (home / "appdata").string(),
                        "TRELK_SVC_SOCKET=" + (home / "no-service.sock").string(),
                        std::string(TRELK_EXE), std::string("--invoke")}) {
    argv.push_back(a);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  // Both output streams of the child are read together, so an error message is part of the
  // returned text.
  auto child = test::spawn(argv, {}, true, true);
  auto out = child.read_all();
  // Output is read to EOF before the child is reaped.
  child.wait();
  return out;
}

TEST(TuneLinuxInvoke, GamesDetectFromAHomeFixture) {
  auto home = temp_dir("home");
  auto steam = home / ".local/share/Steam";
  // An app manifest with only an installdir, plus a library-folders file listing the same folder
  // as a library. games_detect turns these into id cs2 with steamapps/common/<installdir> as its
  // path.
  write(steam / "steamapps/appmanifest_730.acf",
        "\"AppState\"\n{\n\t\"installdir\"\t\t\"Counter-Strike Global Offensive\"\n}\n");
  write(
      steam / "steamapps/libraryfolders.vdf",
      "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n\t}\n}\n");
  EXPECT_EQ(invoke(home, {"games_detect"}),
            "[{\"id\":\"cs2\",\"path\":\"" + steam.string() +
                "/steamapps/common/Counter-Strike Global Offensive\"}]\n");
  auto facts = parse_json(invoke(home, {"sys_pc_facts"}));
  ASSERT_TRUE(facts && facts->is_object());
  // The facts object has exactly eight keys; the two checked ones have fixed values on Linux, as
  // do the two commands below.
  EXPECT_EQ(facts->size(), 8u);
  EXPECT_EQ((*facts)["gpuGames"], Json::array());
  EXPECT_EQ((*facts)["winGameMode"], true);
  EXPECT_EQ(invoke(home, {"sys_enable_win_game_mode"}), "false\n");
  EXPECT_EQ(invoke(home, {"sys_gpu_assign"}), "[]\n");
  fs::remove_all(home);
}

TEST(TuneLinuxInvoke, GameModeFromOutside) {
  auto home = temp_dir("gm");
  ::chmod(home.c_str(), 0755);
  Named onedrive(home, "onedrive.exe", "/bin/sleep", {"60"});
  ASSERT_TRUE(eventually([&] { return onedrive.state() == 'S'; }));
  // Game mode leaves a record file in the data folder while applied; its presence tells whether
  // restore still has work to do.
  auto record = home / "appdata" / kAppId / kGameModeFileName;
  auto s =
      parse_json(invoke(home, {"sys_apply_game_mode", R"({"items":["launchers","gamebar"]})"}));
  ASSERT_TRUE(s);
  // The launchers item paused onedrive.exe, and gamebar is reported skipped.
  EXPECT_EQ((*s)["pausedPids"], Json::array({onedrive.pid()}));
  EXPECT_EQ((*s)["skipped"], Json::array({"gamebar"}));
  // 'T' in /proc stat means the process is stopped, and it turns back to 'S' after the restore.
  EXPECT_TRUE(eventually([&] { return onedrive.state() == 'T'; }));
  EXPECT_TRUE(fs::exists(record));
  EXPECT_EQ(invoke(home, {"sys_restore", to_text(Json{{"snapshot", *s}})}), "null\n");
  EXPECT_TRUE(eventually([&] { return onedrive.state() == 'S'; }));
  EXPECT_FALSE(fs::exists(record));

  // Without rights and without the service the purge says so.
  if (::geteuid() == 0) {
    // setpriv drops to uid/gid 65534 with no groups, so the purge has neither root rights nor a
    // service and must print kNeedAdmin.
    auto out = invoke(home, {"sys_purge_memory"},
                      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(out, std::string(kNeedAdmin) + "\n");
  }
  fs::remove_all(home);
}

// One line of a child's output, waiting at most 10 s for it.
std::string read_line(int fd) {
  // Polls in 100 ms slices and reads a byte at a time so nothing past the newline is consumed. It
  // stops at a newline, EOF or error, or after 10 s, returning whatever was read so far.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c = 0;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

TEST(TuneLinuxInvoke, ADiedGameModeIsUndoneAtTheNextStart) {
  auto home = temp_dir("crash");
  StandInBus bus(home);
  ASSERT_TRUE(bus.up());
  ASSERT_TRUE(bus.serve({"balanced", "performance"}, false));
  Named onedrive(home, "onedrive.exe", "/bin/sleep", {"60"});
  ASSERT_TRUE(eventually([&] { return onedrive.state() == 'S'; }));
  // A desktop that applied game mode is killed outright: no exit step runs.
  auto helper = test::spawn(
      {TRELK_PAUSE_HELPER, "--run", "sys_apply_game_mode", R"({"items":["power","launchers"]})"},
      {"HOME=" + home.string(), "APPDATA=" + (home / "appdata").string(),
       "TRELK_SVC_SOCKET=" + (home / "no-service.sock").string(),
       "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
  // The helper prints the apply result as one JSON line once game mode is applied.
  auto out = read_line(helper.out_fd);
  ASSERT_TRUE(parse_json(out)) << out;
  EXPECT_EQ(bus.active(), "performance");
  EXPECT_TRUE(eventually([&] { return onedrive.state() == 'T'; }));
  auto record = home / "appdata" / kAppId / kGameModeFileName;
  ASSERT_TRUE(fs::exists(record));
  ::kill(helper.pid, SIGKILL);
  helper.wait();
  // After the kill the paused process stays stopped, because no exit step ran to resume it.
  EXPECT_EQ(onedrive.state(), 'T');

  // The next desktop start-up: paused programs first, then the record.
  auto platform = make_platform();
  platform.power = std::make_unique<LinuxPower>(bus.address());
  WorkerPool pool;
  App app(platform, pool);
  install_commands(app);
  app.service_call = [](const Json&) -> std::optional<Json> { return std::nullopt; };
  // The paused-programs file is recovered first, then the leftover game-mode record is replayed,
  // which restores "balanced", resumes the process and deletes the record.
  recover_paused(*platform.process, app.proc, home / "appdata" / kAppId / kPausedFileName);
  replay_game_mode_at_startup(app);
  EXPECT_EQ(bus.active(), "balanced");
  EXPECT_TRUE(eventually([&] { return onedrive.state() == 'S'; }));
  EXPECT_FALSE(fs::exists(record));
  fs::remove_all(home);
}

TEST(TuneLinuxServices, AptTimersThroughSystemctl) {
  auto platform = make_platform();
  if (!platform.child) GTEST_SKIP() << "no child-program runner in this build yet";
  auto dir = temp_dir("systemctl");
  auto log = dir / "log";
  // The script logs its arguments. For `is-active`, $2 is the verb because --no-ask-password comes
  // first; only apt-daily.timer answers active (exit 0), every other unit answers inactive (exit
  // 3), and any other verb exits 0.
  write(dir / "systemctl",
        "#!/bin/sh\necho \"$@\" >> " + log.string() +
            "\nif [ \"$2\" = is-active ]; then\n  if [ \"$3\" = apt-daily.timer ]; then echo "
            "active; exit 0; fi\n  echo inactive; exit 3\nfi\nexit 0\n");
  // owner_all includes the execute bit the script needs.
  fs::permissions(dir / "systemctl", fs::perms::owner_all);
  LinuxServices services(platform.child.get(), (dir / "systemctl").string());
  auto stopped = stop_update_services(services);
  EXPECT_EQ(stopped.stopped, std::vector<std::string>{"apt-daily.timer"});
  EXPECT_FALSE(stopped.denied);
  start_update_services(services, {"apt-daily.timer", "ssh.service"});
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Both timers are checked but only the active one is stopped. On start, only apt-daily.timer is
  // started: ssh.service from the list gets no call.
  EXPECT_EQ(text,
            "--no-ask-password is-active apt-daily.timer\n--no-ask-password stop apt-daily.timer\n"
            "--no-ask-password is-active apt-daily-upgrade.timer\n"
            "--no-ask-password start apt-daily.timer\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace trelk
