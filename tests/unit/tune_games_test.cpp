// Game detection from the launchers' records, the game executables and their GPU
// preference, Windows Game Mode, start-up programs and the PC facts, on a folder
// tree and a registry in memory.
#include <gtest/gtest.h>

#include "platform/fake/fake_platform.hpp"
#include "sys/game_mode.hpp"
#include "sys/games.hpp"

namespace trelk {
namespace {

// The key the fixture writes uninstall entries under.
constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The manifest holds two installdir lines. Only the first shows up in detected paths, so later
// duplicates are ignored.
std::string manifest(const char* dir) {
  return std::string("\"AppState\"\n{\n\t\"appid\"\t\t\"730\"\n\t\"installdir\"\t\t\"") + dir +
         "\"\n\t\"installdir\"\t\t\"second\"\n}\n";
}

// Holds references into the fake's registry and folders. steam defaults to a root folder, and
// tests reset it to leave that launcher out.
class Detect : public ::testing::Test {
 protected:
  Detect() : fake(make_fake_platform()), reg(*fake.tune.registry), fs(*fake.tune.folders) {}

  std::vector<DetectedGame> detect() {
    GameSources sources;
    sources.steam_root = steam;
    sources.data_folder = "C:\\ProgramData";
    // data_folder is the root the Riot and Epic records are placed under.
    return detect_games(reg, fs, sources);
  }
  // A null where writes no InstallLocation, and such an entry is reported with an empty path.
  void uninstall(RegRoot root, const char* sub, const char* name, const char* where,
                 RegView view = RegView::Default) {
    auto key = std::string(kUninstall) + "\\" + sub;
    reg.put_string(root, key, "DisplayName", name, view);
    if (where) reg.put_string(root, key, "InstallLocation", where, view);
  }

  FakePlatform fake;
  FakeRegistry& reg;
  FakeFolders& fs;
  std::optional<std::string> steam = "C:\\Steam";
};

std::string ids_and_paths(const std::vector<DetectedGame>& games) {
  return to_text(to_json(games));
}

TEST_F(Detect, NothingInstalled) {
  // With no launcher root and empty fakes the result is an empty array.
  steam.reset();
  EXPECT_EQ(ids_and_paths(detect()), "[]");
}

// The library file lists two roots, and app 730 is in both. The first root wins, and the path is
// built as root\steamapps\common\installdir. The uninstall entry for the same game adds no second
// cs2. Here and below, results come out sorted by id.
TEST_F(Detect, SteamLibrariesFirstFolderWins) {
  fs.add_file("C:\\Steam\\steamapps\\libraryfolders.vdf",
              "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"C:\\\\Steam\"\n\t}\n"
              "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\Games\\\\Lib\"\n\t}\n}\n");
  fs.add_file("C:\\Steam\\steamapps\\appmanifest_730.acf",
              manifest("Counter-Strike Global Offensive"));
  fs.add_file("D:\\Games\\Lib\\steamapps\\appmanifest_730.acf", manifest("elsewhere"));
  fs.add_file("D:\\Games\\Lib\\steamapps\\appmanifest_570.acf", manifest("dota 2 beta"));
  // Found through the uninstall list too: Steam was searched first.
  uninstall(RegRoot::LocalMachine, "Steam App 730", "Counter-Strike 2", "E:\\cs2", RegView::View64);
  EXPECT_EQ(
      ids_and_paths(detect()),
      R"([{"id":"cs2","path":"C:\\Steam\\steamapps\\common\\Counter-Strike Global Offensive"},)"
      R"({"id":"dota2","path":"D:\\Games\\Lib\\steamapps\\common\\dota 2 beta"}])");
}

// Names match by whole word: Rust is found but Rusty Lake is not. Entries are read from both roots
// and views, a Cyrillic name maps to wot, and a name with a suffix after a colon still matches.
TEST_F(Detect, UninstallNames) {
  steam.reset();
  uninstall(RegRoot::LocalMachine, "a", "Rust", "C:\\rust", RegView::View64);
  uninstall(RegRoot::LocalMachine, "b", "Rusty Lake", "C:\\lake");
  uninstall(RegRoot::CurrentUser, "c", "Tom Clancy's RAINBOW SIX Siege", nullptr);
  uninstall(RegRoot::CurrentUser, "d", "МИР ТАНКОВ", "C:\\Games\\wot");
  uninstall(RegRoot::CurrentUser, "e", "Warface: Clutch", "C:\\wf");
  EXPECT_EQ(ids_and_paths(detect()),
            R"([{"id":"r6","path":""},{"id":"rust","path":"C:\\rust"},)"
            R"({"id":"warface","path":"C:\\wf"},{"id":"wot","path":"C:\\Games\\wot"}])");
}

TEST_F(Detect, RiotAndEpicOnlyWhereTheFolderExists) {
  steam.reset();
  const char* lol =
      "C:\\ProgramData\\Riot Games\\Metadata\\league_of_legends.live\\"
      "league_of_legends.live.product_settings.yaml";
  const char* val =
      "C:\\ProgramData\\Riot Games\\Metadata\\valorant.live\\"
      "valorant.live.product_settings.yaml";
  fs.add_file(lol,
              "product_install_root: \"C:/Riot Games\"\n"
              "  product_install_full_path: \"C:/Riot Games/League of Legends\"  \n");
  fs.add_dir("C:\\Riot Games\\League of Legends");
  fs.add_file(val, "product_install_full_path: \"C:/Riot Games/VALORANT/live\"\n");
  const char* manifests = "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests";
  fs.add_file(std::string(manifests) + "\\A.item",
              "{\"AppName\": \"Fortnite\", \"InstallLocation\"");
  fs.add_file(std::string(manifests) + "\\B.item",
              R"({"InstallLocation": "D:\\Epic\\RL", "AppName": "Sugar"})");
  fs.add_file(std::string(manifests) + "\\C.item.bak",
              R"({"InstallLocation": "D:\\Epic\\FN", "AppName": "Fortnite"})");
  fs.add_dir("D:\\Epic\\RL");
  fs.add_dir("D:\\Epic\\FN");
  EXPECT_EQ(ids_and_paths(detect()), R"([{"id":"lol","path":"C:\\Riot Games\\League of Legends"},)"
                                     R"({"id":"rl","path":"D:\\Epic\\RL"}])");
}

TEST(LauncherFiles, Readers) {
  // Only a path key directly followed by a quoted value counts, and its doubled backslashes are
  // unescaped; "paths" is a different key.
  EXPECT_EQ(vdf_library_paths("\"path\"\n\t\"path\"\t\"X\\\\Y\"\n\"paths\" \"Z\"\n"),
            std::vector<std::string>{"X\\Y"});
  EXPECT_EQ(acf_install_dir("\"name\" \"x\"\n"), "");
  // An empty quoted value reads as an empty path, a key without a value gives nullopt, and single
  // quotes are kept while slashes become the given separator.
  EXPECT_EQ(riot_install_path("product_install_full_path:\"\"\n", '\\'), "");
  EXPECT_EQ(riot_install_path("  product_install_full_path\n", '\\'), std::nullopt);
  EXPECT_EQ(riot_install_path("product_install_full_path: 'C:/x y'", '\\'), "'C:\\x y'");
  // A non-string AppName rejects the manifest, while a non-string InstallLocation only leaves the
  // path empty.
  EXPECT_FALSE(epic_manifest(R"({"AppName": 5})"));
  EXPECT_EQ(epic_manifest(R"({"AppName": "Fortnite", "InstallLocation": 3})")->path, "");
}

TEST(PciIds, Names) {
  const char* ids =
      "# comment\n"
      "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
      "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
      "\t\t1002 0e3a  Radeon RX 6900 XT\n"
      "10de  NVIDIA Corporation\n"
      "\t2484  GA104 [GeForce RTX 3070]\n"
      "8086  Intel Corporation\n";
  EXPECT_EQ(pci_name(ids, 0x10de, 0x2484), "NVIDIA Corporation GA104 [GeForce RTX 3070]");
  EXPECT_EQ(pci_name(ids, 0x1002, 0x73bf),
            "Advanced Micro Devices, Inc. [AMD/ATI] Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]");
  // 0e3a appears only on a two-tab subsystem line, which doesn't count as a device, so just the
  // vendor name is returned.
  EXPECT_EQ(pci_name(ids, 0x1002, 0x0e3a), "Advanced Micro Devices, Inc. [AMD/ATI]");
  EXPECT_EQ(pci_name(ids, 0x8086, 0x1234), "Intel Corporation");
  // An unknown vendor gives nullopt, even when its device number equals a known vendor's id.
  EXPECT_EQ(pci_name(ids, 0x1234, 0x10de), std::nullopt);
}

TEST(GpuNames, VirtualAdaptersLeftOut) {
  // Entries are trimmed, including a trailing CR. Blank entries and basic, remote and virtual
  // display adapters are dropped.
  EXPECT_EQ(
      filter_gpu_names({"NVIDIA GeForce RTX 3070\r", "", "  ", "Microsoft Basic Display Adapter",
                        "Parsec Virtual Display Adapter", "Microsoft Remote Display Adapter",
                        "Meta Virtual Monitor", "AMD Radeon(TM) Graphics "}),
      (std::vector<std::string>{"NVIDIA GeForce RTX 3070", "AMD Radeon(TM) Graphics"}));
}

TEST(ExeScan, DepthBudgetLinksAndSharedFolders) {
  FakeFolders fs;
  std::string deep = "G:\\cs";
  // Puts one CS2.EXE at each of seven nested levels below the root.
  for (int level = 1; level <= 7; ++level) {
    deep += "\\d" + std::to_string(level);
    fs.add_file(deep + "\\CS2.EXE");
  }
  fs.add_link("G:\\cs\\link");
  fs.add_file("G:\\cs\\link\\dota2.exe");
  // Depth 6 is found, depth 7 is never listed; the junction is not entered.
  auto found = scan_game_exes(fs, "G:\\cs");
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found.back(), "G:\\cs\\d1\\d2\\d3\\d4\\d5\\d6\\CS2.EXE");

  // 30,000 files: the folder being listed when the budget runs out is finished,
  // nothing below it is entered.
  FakeFolders big;
  for (int i = 0; i < 15000; ++i) big.add_file("G:\\g\\a\\f" + std::to_string(i));
  big.add_file("G:\\g\\a\\sub\\wow.exe");
  big.add_file("G:\\g\\b\\aces.exe");
  for (int i = 0; i < 15000; ++i) big.add_file("G:\\g\\b\\f" + std::to_string(i));
  big.add_file("G:\\g\\b\\sub\\dota2.exe");
  big.add_file("G:\\g\\b\\zz\\lostark.exe");
  // Folder a's 15,001 files and a\sub use up most of the budget. b is then listed to the end, so
  // aces.exe is found, but neither b\sub nor b\zz is entered.
  auto capped = scan_game_exes(big, "G:\\g");
  EXPECT_EQ(capped, (std::vector<std::string>{"G:\\g\\a\\sub\\wow.exe", "G:\\g\\b\\aces.exe"}));

  // Two games sharing folders: each executable once, in path order (from d1 the
  // seventh level is within reach).
  FakeRegistry reg;
  fs.add_file("G:\\cs\\d1\\r5apex.exe");
  // Scanning from d1 reaches one level deeper than from G:\cs. That gives the seven CS2.EXE copies
  // plus r5apex.exe, each executable once.
  auto list = gpu_game_list(reg, fs, {{"apex", "G:\\cs\\d1"}, {"cs2", "G:\\cs"}});
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list[0].path, "G:\\cs\\d1\\CS2.EXE");
  EXPECT_EQ(list[1].path, "G:\\cs\\d1\\d2\\CS2.EXE");
  EXPECT_EQ(list[7].path, "G:\\cs\\d1\\r5apex.exe");
}

TEST(GpuPreference, AssignTwiceThenReset) {
  FakeRegistry reg;
  FakeFolders fs;
  fs.add_file("G:\\a\\cs2.exe");
  fs.add_file("G:\\a\\dota2.exe");
  fs.add_file("G:\\a\\wow.exe");
  reg.put_string(RegRoot::CurrentUser, kGpuPrefKey, "G:\\a\\dota2.exe", "GpuPreference=2;");
  reg.put_string(RegRoot::CurrentUser, kGpuPrefKey, "G:\\a\\wow.exe", "GpuPreference=1;");
  std::vector<DetectedGame> games = {{"cs2", "G:\\a"}};
  // The scan lists every executable in the folder, not just the named game. Only a GpuPreference=2
  // value counts as high performance; wow's =1 does not.
  auto list = gpu_game_list(reg, fs, games);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0].high_perf);
  EXPECT_TRUE(list[1].high_perf);
  EXPECT_FALSE(list[2].high_perf);

  // Assign writes the high-performance value only where it is missing and returns those paths, so
  // the second call changes nothing.
  auto first = sys_gpu_assign(reg, fs, games);
  EXPECT_EQ(first, (std::vector<std::string>{"G:\\a\\cs2.exe", "G:\\a\\wow.exe"}));
  EXPECT_TRUE(sys_gpu_assign(reg, fs, games).empty());
  // Reset deletes only the given paths; dota2's pre-existing value stays.
  sys_gpu_reset(reg, first);
  EXPECT_FALSE(reg.find(RegRoot::CurrentUser, kGpuPrefKey, "G:\\a\\cs2.exe"));
  EXPECT_TRUE(reg.find(RegRoot::CurrentUser, kGpuPrefKey, "G:\\a\\dota2.exe"));

  // Without a registry (Linux) there is no per-executable choice at all.
  reg.available = false;
  EXPECT_TRUE(gpu_game_list(reg, fs, games).empty());
  EXPECT_TRUE(sys_gpu_assign(reg, fs, games).empty());
}

TEST(WinGameMode, ReadFailureCountsAsOn) {
  FakeRegistry reg;
  // An absent value counts as on.
  EXPECT_TRUE(win_game_mode_on(reg));
  reg.put_dword(RegRoot::CurrentUser, kGameBarKey, "AutoGameModeEnabled", 0);
  EXPECT_FALSE(win_game_mode_on(reg));
  EXPECT_TRUE(sys_enable_win_game_mode(reg));
  EXPECT_TRUE(win_game_mode_on(reg));
  reg.available = false;
  // With no registry the enable reports failure, and the read still counts as on.
  EXPECT_FALSE(sys_enable_win_game_mode(reg));
  EXPECT_TRUE(win_game_mode_on(reg));
}

TEST(Startup, RegistryMarksAndFolders) {
  constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  constexpr const char* kApproved =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  FakeRegistry reg;
  FakeFolders fs;
  auto cu = RegRoot::CurrentUser;
  auto lm = RegRoot::LocalMachine;
  reg.put_string(cu, kRun, "Foo", "foo.exe");
  // The approval mark is matched by exact name: the mark on lowercase qux doesn't apply to Qux.
  reg.put_mark(cu, kApproved, "Foo", 3);  // disabled
  reg.put_string(cu, kRun, "Bar", "bar.exe");
  reg.put_mark(cu, kApproved, "Bar", 2);  // enabled
  reg.put_string(cu, kRun, "Baz", "baz.exe");
  reg.put_mark(cu, kApproved, "Baz", std::nullopt);  // no data: not a mark
  reg.put_string(cu, kRun, "Qux", "qux.exe");
  reg.put_mark(cu, kApproved, "qux", 3);  // another name
  reg.put_string(lm, kRun, "Machine64", "m.exe", RegView::View64);
  reg.put_string(lm, kRun, "Machine32", "m.exe", RegView::View32);
  reg.put_mark(lm, kApproved, "Machine32", 1, RegView::View32);
  fs.add_file(
      "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\A.LNK");
  fs.add_file(
      "C:\\Users\\u\\AppData\\Roaming\\Microsoft\\Windows\\Start "
      "Menu\\Programs\\Startup\\desktop.ini");
  fs.add_file("C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\b.lnk");
  std::map<std::string, std::string> env = {{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
                                            {"ProgramData", "C:\\ProgramData"}};
  // Answers from env, so erasing ProgramData below hides the machine-wide startup folder.
  auto lookup = [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  // Bar, Baz, Qux, Machine64 (once: the 32-bit view is its own), A.LNK, b.lnk.
  EXPECT_EQ(count_startup_apps(reg, fs, lookup), 6u);
  // Without ProgramData, b.lnk can no longer be found, which drops the count by one.
  env.erase("ProgramData");
  EXPECT_EQ(count_startup_apps(reg, fs, lookup), 5u);
}

TEST(PcFacts, FromWhateverCouldBeRead) {
  auto fake = make_fake_platform();
  fake.tune.facts->adapters = {"NVIDIA GeForce RTX 3070", "Microsoft Basic Display Adapter"};
  // 4 GiB free of 16 GiB gives 25.0 percent, and the total is reported as 16384 MB.
  fake.process->mem = MemoryStatus{16ull << 30, 4ull << 30};
  fake.tune.power->plan = kHighPlan;
  // No environment variables, so no folder lookups succeed.
  auto env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto facts = to_json(sys_pc_facts(fake.platform, env));
  EXPECT_EQ(to_text(facts),
            R"({"gpuGames":[],"gpus":["NVIDIA GeForce RTX 3070"],"highPerfPower":true,)"
            R"("memFreePct":25.0,"memTotalMb":16384,"startupApps":0,"systemDriveFreePct":100.0,)"
            R"("winGameMode":true})");
  // 1 free of 3 gives 33.3, rounded to one decimal.
  fake.tune.facts->disk = DiskSpace{1, 3};
  fake.tune.startup->autostart = 4;
  // A zero total yields 0.0 rather than a division by zero.
  fake.process->mem = MemoryStatus{0, 0};
  // An unreadable plan counts as not high performance.
  fake.tune.power->plan.reset();
  facts = to_json(sys_pc_facts(fake.platform, env));
  EXPECT_EQ(facts["systemDriveFreePct"], 33.3);
  EXPECT_EQ(facts["startupApps"], 4);
  EXPECT_EQ(facts["memFreePct"], 0.0);
  EXPECT_EQ(facts["highPerfPower"], false);
}

}  // namespace
}  // namespace trelk
