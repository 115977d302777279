#pragma once
// Which supported games are installed, from the launchers' own records (Steam,
// Riot, Epic) and the Windows uninstall list; the executables inside them with
// their GPU preference; Windows Game Mode; start-up programs; the PC facts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "platform/platform.hpp"

namespace trelk {

struct DetectedGame {
  std::string id;
  std::string path;
};

// Where the launchers keep their records.
struct GameSources {
  std::optional<std::string> steam_root;   // Steam's folder; nothing: no Steam
  std::optional<std::string> data_folder;  // ProgramData (Riot, Epic); nothing: skipped
  bool uninstall_keys = true;              // the registry's uninstall list
};

// Windows: "SteamPath" from the registry, ProgramData and the uninstall keys.
// Linux: the first Steam folder of ~/.steam/root, ~/.steam/steam,
// ~/.local/share/Steam and the Flatpak one; Riot, Epic and uninstall entries live in
// Wine prefixes and are not looked for.
GameSources game_sources(RegistryPort& registry, FolderPort& folders, const EnvLookup& env);

// Sorted by id, one entry per id; the source searched first wins.
std::vector<DetectedGame> detect_games(RegistryPort& registry, FolderPort& folders,
                                       const GameSources& sources);
Json to_json(const std::vector<DetectedGame>& games);

// Readers of the launchers' files (only the pieces named are used).
// "libraryfolders.vdf": the "path" lines, doubled backslashes made single.
std::vector<std::string> vdf_library_paths(std::string_view text);
// "appmanifest_N.acf": the first "installdir"; empty when none.
std::string acf_install_dir(std::string_view text);
// "*.product_settings.yaml": product_install_full_path without quotes, "/" turned
// into `sep`.
std::optional<std::string> riot_install_path(std::string_view text, char sep);
// An Epic ".item" manifest: (game id, InstallLocation) when AppName is known.
std::optional<DetectedGame> epic_manifest(std::string_view text);
// The game id of an uninstall display name ("rust" only as the whole name).
std::optional<std::string> uninstall_game(std::string_view display_name);

// pci.ids: "Vendor Device" names for hexadecimal ids, nothing when the vendor is
// not listed (the device name is left out when only it is missing).
std::optional<std::string> pci_name(std::string_view pci_ids, std::uint16_t vendor,
                                    std::uint16_t device);

// Adapter names without empty lines and virtual ones ("Basic", "Virtual", "Remote",
// "Parsec", "Meta").
std::vector<std::string> filter_gpu_names(const std::vector<std::string>& lines);

struct GpuGame {
  std::string path;
  bool high_perf = false;
};

inline constexpr const char* kGpuPrefKey = "Software\\Microsoft\\DirectX\\UserGpuPreferences";
inline constexpr const char* kGameBarKey = "Software\\Microsoft\\GameBar";

// Game executables under `folder` (depth below 7, a budget of `budget` entries
// tested on entering a folder, links and junctions not entered).
std::vector<std::string> scan_game_exes(FolderPort& folders, const std::string& folder,
                                        long budget = 20000);

// Empty where there is no per-executable preference (Linux: it is chosen per
// launch, DRI_PRIME).
std::vector<GpuGame> gpu_game_list(RegistryPort& registry, FolderPort& folders,
                                   const std::vector<DetectedGame>& games);
std::vector<std::string> sys_gpu_assign(RegistryPort& registry, FolderPort& folders,
                                        const std::vector<DetectedGame>& games);
void sys_gpu_reset(RegistryPort& registry, const std::vector<std::string>& paths);
bool win_game_mode_on(RegistryPort& registry);
bool sys_enable_win_game_mode(RegistryPort& registry);
// Windows' count over the registry and the Startup folders.
unsigned count_startup_apps(RegistryPort& registry, FolderPort& folders, const EnvLookup& env);

struct PcFacts {
  std::vector<std::string> gpus;
  std::vector<GpuGame> gpu_games;
  bool win_game_mode = true;
  unsigned startup_apps = 0;
  double system_drive_free_pct = 100;
  double mem_free_pct = 0;
  std::uint64_t mem_total_mb = 0;
  bool high_perf_power = false;
};
PcFacts sys_pc_facts(Platform& platform, const EnvLookup& env);
Json to_json(const PcFacts& facts);

}  // namespace trelk
