/*
 * Works out which supported games are installed by reading the Steam, Riot and Epic launcher
 * records and the Windows uninstall list. Each source adds to one id-to-path map, and the first
 * source to report an id keeps it. detect_games runs the sources that game_sources chose, in a
 * fixed order. game_exes then walks each game folder for known game executables. gpu_game_list
 * reads each executable's GPU preference and sys_gpu_assign sets it. sys_pc_facts collects these
 * results with the memory, disk, power-plan, Windows Game Mode and start-up figures into PcFacts;
 * all file and registry access goes through the ports it is given.
 */
#include "sys/games.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "sys/known_exes.hpp"

namespace trelk {

namespace {

// A Steam app number, whose appmanifest_<app>.acf in a library means the game is installed there,
// paired with the program's game id.
struct SteamApp {
  std::uint32_t app;
  const char* id;
};
// Ids are shared with the other tables. "rl" can come from Steam, Epic or the uninstall list, and
// whichever source is searched first keeps it.
constexpr SteamApp kSteamApps[] = {
    {730, "cs2"},        {570, "dota2"},   {1422450, "deadlock"}, {578080, "pubg"},
    {1172470, "apex"},   {252490, "rust"}, {2767030, "marvel"},   {1599340, "lostark"},
    {236390, "wt"},      {359550, "r6"},   {252950, "rl"},        {2357570, "ow2"},
    {291480, "warface"},
};

// Each product names both a folder and a "<product>.product_settings.yaml" file under "Riot
// Games\Metadata".
constexpr std::pair<const char*, const char*> kRiotProducts[] = {
    {"league_of_legends.live", "lol"},
    {"valorant.live", "val"},
};

// Matched exactly, case included, against a manifest's "AppName".
constexpr std::pair<const char*, const char*> kEpicApps[] = {
    {"Fortnite", "fortnite"},
    {"Sugar", "rl"},
};

// Fragments are tried in table order against the lower-cased display name, and the first hit wins.
// The Cyrillic entry is written in lower case so that it can match what lower_names produces.
constexpr std::pair<const char*, const char*> kUninstallNames[] = {
    {"league of legends", "lol"},
    {"valorant", "val"},
    {"counter-strike 2", "cs2"},
    {"dota 2", "dota2"},
    {"deadlock", "deadlock"},
    {"pubg", "pubg"},
    {"apex legends", "apex"},
    {"fortnite", "fortnite"},
    {"escape from tarkov", "tarkov"},
    {"rust", "rust"},
    {"overwatch", "ow2"},
    {"rainbow six", "r6"},
    {"rocket league", "rl"},
    {"marvel rivals", "marvel"},
    {"мир танков", "wot"},
    {"world of tanks", "wot"},
    {"war thunder", "wt"},
    {"warface", "warface"},
    {"genshin impact", "genshin"},
    {"world of warcraft", "wow"},
    {"lost ark", "lostark"},
};

constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The 32-bit uninstall list, read below with the default view.
constexpr const char* kUninstallKey32 =
    "Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Splits at every '"' and keeps empty pieces, so the key is pieces[1] and the value pieces[3]. For
// example, the line `\t"path"\t"D:\\Games"` gives "\t", "path", "\t", `D:\\Games` and "".
std::vector<std::string_view> split_quotes(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    auto q = line.find('"', start);
    // When no quote is left, substr(start, npos) takes the rest of the line as the last piece.
    pieces.push_back(line.substr(start, q == std::string_view::npos ? q : q - start));
    if (q == std::string_view::npos) break;
    start = q + 1;
  }
  return pieces;
}

// Calls fn on each line with its '\n' and one trailing '\r' removed; fn returns false to stop
// early.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  std::size_t start = 0;
  // The `<=` hands an empty text, or a text ending in '\n', one final empty line.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    auto line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// Strips only ASCII space, tab, CR and LF.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Moving `at` past the inserted text keeps it from being searched again. With "\\\\" to "\\", four
// backslashes become two, not one.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// ASCII and Cyrillic (the two scripts of the names looked for); other characters
// are kept as they are.
std::string lower_names(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
    } else if ((c == 0xD0) && i + 1 < text.size()) {
      auto d = static_cast<unsigned char>(text[i + 1]);
      ++i;
      if (d >= 0x90 && d <= 0x9F) {  // А..П -> а..п
        out += '\xD0';
        out += static_cast<char>(d + 0x20);
      } else if (d >= 0xA0 && d <= 0xAF) {  // Р..Я -> р..я
        out += '\xD1';
        out += static_cast<char>(d - 0x20);
      } else if (d == 0x81) {  // Ё -> ё
        out += "\xD1\x91";
      } else {
        out += '\xD0';
        out += static_cast<char>(d);
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// No separator is added after an empty base or one already ending in `sep`, so join("C:\\", "x",
// '\\') gives "C:\\x".
std::string join(const std::string& base, std::string_view part, char sep) {
  if (base.empty() || base.back() == sep) return base + std::string(part);
  return base + sep + std::string(part);
}

std::string join_all(std::string base, std::initializer_list<std::string_view> parts, char sep) {
  for (auto part : parts) base = join(base, part, sep);
  return base;
}

using Found = std::map<std::string, std::string>;

void add(Found& found, const std::string& id, const std::string& path) {
  found.emplace(id, path);  // the source searched first keeps the id
}

// The root is searched as a library first, then every "path" from libraryfolders.vdf. A library
// listed twice only re-adds ids, which emplace ignores.
void steam_games(FolderPort& folders, const std::string& root, Found& found) {
  char sep = folders.separator();
  std::vector<std::string> libraries = {root};
  if (auto vdf = folders.read_file(join_all(root, {"steamapps", "libraryfolders.vdf"}, sep))) {
    for (auto& path : vdf_library_paths(*vdf)) libraries.push_back(std::move(path));
  }
  for (const auto& library : libraries) {
    for (const auto& row : kSteamApps) {
      auto manifest =
          join_all(library, {"steamapps", "appmanifest_" + std::to_string(row.app) + ".acf"}, sep);
      // No manifest here means the app is not installed in this library.
      auto text = folders.read_file(manifest);
      if (!text) continue;
      // Unlike the Riot and Epic paths, this one is not checked to exist. A manifest without
      // installdir gives the "common" folder plus a trailing separator.
      add(found, row.id, join_all(library, {"steamapps", "common", acf_install_dir(*text)}, sep));
    }
  }
}

void riot_games(FolderPort& folders, const std::string& data, Found& found) {
  char sep = folders.separator();
  for (const auto& [product, id] : kRiotProducts) {
    auto file = join_all(
        data, {"Riot Games", "Metadata", product, std::string(product) + ".product_settings.yaml"},
        sep);
    auto text = folders.read_file(file);
    if (!text) continue;
    auto path = riot_install_path(*text, sep);
    // A recorded path is used only if that folder still exists.
    if (path && folders.is_directory(*path)) add(found, id, *path);
  }
}

// Only files named "<something>.item" are read; a name that is just ".item" (dot at 0) is skipped.
void epic_games(FolderPort& folders, const std::string& data, Found& found) {
  char sep = folders.separator();
  auto dir = join_all(data, {"Epic", "EpicGamesLauncher", "Data", "Manifests"}, sep);
  auto entries = folders.list(dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    auto dot = entry.name.rfind('.');
    if (entry.directory || dot == std::string::npos || dot == 0 ||
        entry.name.substr(dot + 1) != "item")
      continue;
    auto text = folders.read_file(join(dir, entry.name, sep));
    if (!text) continue;
    auto game = epic_manifest(*text);
    if (game && folders.is_directory(game->path)) add(found, game->id, game->path);
  }
}

// Reads the machine's 64-bit list, its 32-bit list, then the user's list. An entry without
// InstallLocation is still recorded, with an empty path.
void uninstall_games(RegistryPort& registry, Found& found) {
  struct Place {
    RegRoot root;
    const char* key;
    RegView view;
  };
  const Place places[] = {{RegRoot::LocalMachine, kUninstallKey, RegView::View64},
                          {RegRoot::LocalMachine, kUninstallKey32, RegView::Default},
                          {RegRoot::CurrentUser, kUninstallKey, RegView::Default}};
  for (const auto& place : places) {
    for (const auto& sub : registry.subkeys(place.root, place.key, place.view)) {
      auto path = std::string(place.key) + "\\" + sub;
      auto name = registry.get_string(place.root, path, "DisplayName", place.view, 1024);
      if (!name) continue;
      auto id = uninstall_game(*name);
      if (!id) continue;
      auto folder = registry.get_string(place.root, path, "InstallLocation", place.view, 1024);
      add(found, *id, folder.value_or(""));
    }
  }
}

// classify is given the lower-cased name, so "VALORANT.exe" and "valorant.exe" are treated the
// same.
bool is_game_exe(std::string_view name) {
  auto row = classify(lower_names(name));
  return row && row->category == ProcCategory::Game;
}

// Depth 0 is the game folder, and nothing is listed at depth 7. The budget is shared by reference
// across the whole walk and drops by one per entry, so it can go below zero. With a budget of 1
// and 50 entries, all 50 are still tested, but no subfolder is entered.
void scan(FolderPort& folders, const std::string& folder, int depth, long& budget,
          std::vector<std::string>& out) {
  if (depth == 7 || budget <= 0) return;
  auto entries = folders.list(folder);
  if (!entries) return;
  char sep = folders.separator();
  // Once opened, a folder is listed to its end: the budget only stops descending.
  for (const auto& entry : *entries) {
    --budget;
    auto full = join(folder, entry.name, sep);
    // Links and junctions are not followed, so a link to an ancestor cannot make the walk loop.
    if (entry.directory && !entry.link) scan(folders, full, depth + 1, budget, out);
    if (is_game_exe(entry.name)) out.push_back(full);
  }
}

// Splits at `sep`, keeping empty pieces: "C:\\a\\b" gives "C:", "a", "b".
std::vector<std::string_view> components(std::string_view path, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto cut = path.find(sep, start);
    out.push_back(path.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (cut == std::string_view::npos) return out;
    start = cut + 1;
  }
}

std::vector<std::string> game_exes(FolderPort& folders, const std::vector<DetectedGame>& games) {
  std::vector<std::string> paths;
  for (const auto& game : games) {
    auto found = scan_game_exes(folders, game.path);
    paths.insert(paths.end(), found.begin(), found.end());
  }
  char sep = folders.separator();
  // Comparing piece by piece keeps each folder's files together. Raw strings would put "a
  // b\\c.exe" before "a\\b.exe" (' ' < '\\'), but pieces put "a" before "a b".
  std::stable_sort(paths.begin(), paths.end(), [sep](const auto& a, const auto& b) {
    return components(a, sep) < components(b, sep);
  });
  // Games that share a folder yield the same paths; once sorted these sit side by side, so unique
  // drops the repeats.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

// Rounds to one decimal place: 37 of 120 gives 30.833…, then 308.33, rounded to 308, then 30.8.
double tenth_percent(double part, double whole) {
  return std::round(part / whole * 1000.0) / 10.0;
}

Json to_json(const GpuGame& g) {
  return Json{{"highPerf", g.high_perf}, {"path", g.path}};
}

}  // namespace

std::vector<std::string> vdf_library_paths(std::string_view text) {
  std::vector<std::string> out;
  for_each_line(text, [&out](std::string_view line) {
    auto pieces = split_quotes(line);
    // More than three pieces means both the key and the value are quoted, and pieces[1] is the
    // line's first quoted word.
    if (pieces.size() > 3 && pieces[1] == "path") {
      out.push_back(replace_all(std::string(pieces[3]), "\\\\", "\\"));
    }
    return true;
  });
  return out;
}

std::string acf_install_dir(std::string_view text) {
  std::string out;
  for_each_line(text, [&out](std::string_view line) {
    auto pieces = split_quotes(line);
    if (pieces.size() > 3 && pieces[1] == "installdir") {
      // Returns false to stop at the first installdir.
      out = pieces[3];
      return false;
    }
    return true;
  });
  return out;
}

std::optional<std::string> riot_install_path(std::string_view text, char sep) {
  constexpr std::string_view kKey = "product_install_full_path:";
  std::optional<std::string> out;
  for_each_line(text, [&](std::string_view line) {
    line = trim(line);
    // kKey is 26 characters, so shorter lines are skipped. A line holding only the key passes and
    // gives an empty path.
    if (line.size() <= 25 || line.substr(0, kKey.size()) != kKey) return true;
    auto value = trim(line.substr(kKey.size()));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    std::string path(value);
    std::replace(path.begin(), path.end(), '/', sep);
    out = std::move(path);
    return false;
  });
  return out;
}

std::optional<DetectedGame> epic_manifest(std::string_view text) {
  auto json = parse_json(text);
  // Text that is not JSON, is not an object, has no string AppName or has an unknown AppName gives
  // nothing. A missing InstallLocation gives an empty path.
  if (!json || !json->is_object()) return std::nullopt;
  auto app = json->find("AppName");
  if (app == json->end() || !app->is_string()) return std::nullopt;
  for (const auto& [name, id] : kEpicApps) {
    if (app->get<std::string>() != name) continue;
    auto where = json->find("InstallLocation");
    std::string path = where != json->end() && where->is_string() ? where->get<std::string>() : "";
    return DetectedGame{id, path};
  }
  return std::nullopt;
}

std::optional<std::string> uninstall_game(std::string_view display_name) {
  auto name = lower_names(display_name);
  for (const auto& [fragment, id] : kUninstallNames) {
    std::string_view f = fragment;
    // "rust" must be the whole name, since a substring test would match any display name that
    // merely contains those letters.
    bool match = f == "rust" ? name == f : name.find(f) != std::string::npos;
    if (match) return std::string(id);
  }
  return std::nullopt;
}

GameSources game_sources(RegistryPort& registry, FolderPort& folders, const EnvLookup& env) {
  GameSources out;
  // A supported registry is taken as the Windows case: SteamPath with '/' turned into '\\', and
  // ProgramData or its usual default.
  if (registry.supported()) {
    if (auto steam = registry.get_string(RegRoot::CurrentUser, "Software\\Valve\\Steam",
                                         "SteamPath", RegView::Default, 1024)) {
      std::replace(steam->begin(), steam->end(), '/', '\\');
      out.steam_root = *steam;
    }
    out.data_folder = env("ProgramData").value_or("C:\\ProgramData");
    return out;
  }
  // Elsewhere, only Steam is looked for, and data_folder stays empty. Without HOME there is no
  // source at all.
  out.uninstall_keys = false;
  auto home = env("HOME");
  if (!home || home->empty()) return out;
  for (const char* place : {".steam/root", ".steam/steam", ".local/share/Steam",
                            ".var/app/com.valvesoftware.Steam/.local/share/Steam"}) {
    auto path = join(*home, place, '/');
    if (folders.is_directory(path)) {
      out.steam_root = path;
      break;
    }
  }
  return out;
}

// Runs Steam, then Riot, then Epic, then the uninstall list. Iterating std::map yields the result
// sorted by id.
std::vector<DetectedGame> detect_games(RegistryPort& registry, FolderPort& folders,
                                       const GameSources& sources) {
  Found found;
  if (sources.steam_root) steam_games(folders, *sources.steam_root, found);
  if (sources.data_folder) {
    riot_games(folders, *sources.data_folder, found);
    epic_games(folders, *sources.data_folder, found);
  }
  if (sources.uninstall_keys) uninstall_games(registry, found);
  std::vector<DetectedGame> out;
  for (auto& [id, path] : found) out.push_back({id, path});
  return out;
}

Json to_json(const std::vector<DetectedGame>& games) {
  Json out = Json::array();
  for (const auto& g : games) out.push_back(Json{{"id", g.id}, {"path", g.path}});
  return out;
}

std::optional<std::string> pci_name(std::string_view pci_ids, std::uint16_t vendor,
                                    std::uint16_t device) {
  // Four lower-case hex digits, as pci.ids writes them: 0x10DE gives "10de".
  auto hex = [](std::uint16_t v) {
    static const char* digits = "0123456789abcdef";
    std::string s(4, '0');
    for (int i = 3; i >= 0; --i, v >>= 4) s[i] = digits[v & 15];
    return s;
  };
  const auto want_vendor = hex(vendor);
  const auto want_device = hex(device);
  std::optional<std::string> vendor_name;
  std::optional<std::string> device_name;
  for_each_line(pci_ids, [&](std::string_view line) {
    if (line.empty() || line.front() == '#') return true;
    if (!vendor_name) {
      // A vendor line starts in column 0 with its id and a space; `> 6` requires some text after
      // that, and trim removes the spaces.
      if (line.size() > 6 && line.substr(0, 4) == want_vendor && line[4] == ' ') {
        vendor_name = std::string(trim(line.substr(4)));
      }
      return true;
    }
    // Device lines start with one tab. Anything else after the vendor is found ends the search.
    if (line.front() != '\t') return false;  // the next vendor: the device is not listed
    // Lines with a second tab are subsystem entries and are skipped.
    if (line.size() > 7 && line[1] != '\t' && line.substr(1, 4) == want_device && line[5] == ' ') {
      device_name = std::string(trim(line.substr(5)));
      return false;
    }
    return true;
  });
  // A vendor line with a blank name counts as not listed.
  if (!vendor_name || vendor_name->empty()) return std::nullopt;
  return device_name ? *vendor_name + " " + *device_name : *vendor_name;
}

std::vector<std::string> filter_gpu_names(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& raw : lines) {
    auto line = trim(raw);
    if (line.empty()) continue;
    bool is_virtual = false;
    // The words are case-sensitive substrings, so any adapter whose name contains "Meta" anywhere
    // is dropped too.
    for (const char* word : {"Basic", "Virtual", "Remote", "Parsec", "Meta"}) {
      if (line.find(word) != std::string_view::npos) is_virtual = true;
    }
    if (!is_virtual) out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> scan_game_exes(FolderPort& folders, const std::string& folder,
                                        long budget) {
  std::vector<std::string> out;
  scan(folders, folder, 0, budget, out);
  return out;
}

std::vector<GpuGame> gpu_game_list(RegistryPort& registry, FolderPort& folders,
                                   const std::vector<DetectedGame>& games) {
  std::vector<GpuGame> out;
  if (!registry.supported()) return out;
  for (auto& path : game_exes(folders, games)) {
    // The value's name is the executable's full path. It counts as high performance only if its
    // data contains "GpuPreference=2".
    auto value =
        registry.get_string(RegRoot::CurrentUser, kGpuPrefKey, path, RegView::Default, 512);
    bool high = value && value->find("GpuPreference=2") != std::string::npos;
    out.push_back({std::move(path), high});
  }
  return out;
}

// Only executables not already set to high performance are written. The returned paths are exactly
// the values created, so sys_gpu_reset can delete them and touch nothing else.
std::vector<std::string> sys_gpu_assign(RegistryPort& registry, FolderPort& folders,
                                        const std::vector<DetectedGame>& games) {
  std::vector<std::string> out;
  for (const auto& game : gpu_game_list(registry, folders, games)) {
    if (game.high_perf) continue;
    if (registry.set_string(RegRoot::CurrentUser, kGpuPrefKey, game.path, "GpuPreference=2;")) {
      out.push_back(game.path);
    }
  }
  return out;
}

void sys_gpu_reset(RegistryPort& registry, const std::vector<std::string>& paths) {
  // Failures are ignored; each path is tried once.
  for (const auto& path : paths) registry.delete_value(RegRoot::CurrentUser, kGpuPrefKey, path);
}

bool win_game_mode_on(RegistryPort& registry) {
  auto v = registry.get_dword(RegRoot::CurrentUser, kGameBarKey, "AutoGameModeEnabled",
                              RegView::Default);
  // A missing value counts as on; only a stored 0 is off.
  return !v || *v != 0;
}

bool sys_enable_win_game_mode(RegistryPort& registry) {
  return registry.set_dword(RegRoot::CurrentUser, kGameBarKey, "AutoGameModeEnabled", 1);
}

// Counts each Run entry unless its StartupApproved mark exists and has an odd first byte (0x03 is
// off, 0x02 is on). It then adds every ".lnk" file, in any letter case, in the user's and the
// machine's Startup folders.
unsigned count_startup_apps(RegistryPort& registry, FolderPort& folders, const EnvLookup& env) {
  constexpr const char* kRun = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  constexpr const char* kApproved =
      "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  // The third root is HKLM's 32-bit view: without the flag it would repeat the
  // 64-bit view and count every machine-wide entry twice.
  const std::pair<RegRoot, RegView> roots[] = {{RegRoot::CurrentUser, RegView::Default},
                                               {RegRoot::LocalMachine, RegView::View64},
                                               {RegRoot::LocalMachine, RegView::View32}};
  unsigned count = 0;
  for (const auto& [root, view] : roots) {
    std::map<std::string, std::optional<std::uint8_t>> marks;
    // Marks are rebuilt for each root and view, so a mark applies only to Run entries of the same
    // hive and view.
    for (auto& v : registry.values(root, kApproved, view)) marks[v.name] = v.first_byte;
    for (const auto& v : registry.values(root, kRun, view)) {
      auto mark = marks.find(v.name);
      bool disabled = mark != marks.end() && mark->second && (*mark->second & 1);
      if (!disabled) ++count;
    }
  }
  char sep = folders.separator();
  for (const char* var : {"APPDATA", "ProgramData"}) {
    auto base = env(var);
    if (!base) continue;
    auto dir = join_all(*base, {"Microsoft", "Windows", "Start Menu", "Programs", "Startup"}, sep);
    auto entries = folders.list(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      auto name = lower_names(e.name);
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".lnk") == 0) ++count;
    }
  }
  return count;
}

PcFacts sys_pc_facts(Platform& p, const EnvLookup& env) {
  PcFacts f;
  auto memory = p.process->memory();
  f.gpus = filter_gpu_names(p.facts->display_adapters());
  auto games = detect_games(*p.registry, *p.folders, game_sources(*p.registry, *p.folders, env));
  f.gpu_games = gpu_game_list(*p.registry, *p.folders, games);
  f.win_game_mode = win_game_mode_on(*p.registry);
  auto autostart = p.startup->count();
  // The port's own count is used when it gives one; otherwise the registry and folders are counted
  // here.
  f.startup_apps = autostart ? *autostart : count_startup_apps(*p.registry, *p.folders, env);
  auto disk = p.facts->system_drive();
  f.system_drive_free_pct =
      disk && disk->total ? tenth_percent(double(disk->available), double(disk->total)) : 100.0;
  std::uint64_t total = memory ? memory->total : 0;
  std::uint64_t available = memory ? memory->available : 0;
  // Without memory figures, total is 0. Dividing by 1 then gives 0% free and 0 MiB, instead of
  // dividing by zero.
  f.mem_free_pct = tenth_percent(double(available), double(total ? total : 1));
  // Bytes to MiB: 17179869184 >> 20 is 16384.
  f.mem_total_mb = total >> 20;
  auto active = p.power->active();
  auto high = p.power->high_plans();
  // True only when the active plan is one of the port's high-performance plans.
  f.high_perf_power = active && std::find(high.begin(), high.end(), *active) != high.end();
  return f;
}

Json to_json(const PcFacts& f) {
  Json gpu_games = Json::array();
  for (const auto& g : f.gpu_games) gpu_games.push_back(to_json(g));
  return Json{{"gpuGames", gpu_games},
              {"gpus", f.gpus},
              {"highPerfPower", f.high_perf_power},
              {"memFreePct", f.mem_free_pct},
              {"memTotalMb", f.mem_total_mb},
              {"startupApps", f.startup_apps},
              {"systemDriveFreePct", f.system_drive_free_pct},
              {"winGameMode", f.win_game_mode}};
}

}  // namespace trelk
