// The readers of files and outputs that other programs write: Steam's
// libraryfolders.vdf and app manifests, Riot's product settings, Epic's manifests,
// pci.ids, powercfg's output, and the game-mode snapshot the page hands back.
// None may crash, hang or read out of bounds on any input.
#include <cstdint>
#include <string>
#include <string_view>

#include "sys/game_mode.hpp"
#include "sys/games.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trelk;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto& path : vdf_library_paths(text)) (void)path.size();
  (void)acf_install_dir(text);
  (void)riot_install_path(text, '\\');
  (void)epic_manifest(text);
  (void)uninstall_game(text);
  std::uint16_t vendor = size > 1 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;
  (void)pci_name(text, vendor, static_cast<std::uint16_t>(size));
  (void)parse_active_scheme(text);
  if (auto json = parse_json(text)) {
    // Whatever it reads must write back and read the same again.
    auto once = to_json(read_snapshot(*json));
    if (to_json(read_snapshot(once)) != once) __builtin_trap();
  }
  return 0;
}
