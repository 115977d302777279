/*
 * Maps an executable's lower-case file name to a fixed row holding a display name, a category and
 * a launcher key. It also turns each category into the text, label and flags the rest of the
 * program shows or acts on. Lookups walk KNOWN_EXES from the top, and display_name and category_of
 * both start from classify. When no row matches, they fall back to the bare name or to Program.
 * The category helpers are plain switches, so a new ProcCategory value needs its text, label and
 * flags decided here too.
 */
#include "sys/known_exes.hpp"

namespace trelk {

namespace {
using C = ProcCategory;
}  // namespace

// Lookup walks the rows in order; no exe occurs twice.
const std::array<KnownExe, kKnownExeCount> KNOWN_EXES = {{
    {"qbittorrent.exe", "qBittorrent", C::Torrent, ""},
    {"utorrent.exe", "uTorrent", C::Torrent, ""},
    {"bittorrent.exe", "BitTorrent", C::Torrent, ""},
    {"transmission-qt.exe", "Transmission", C::Torrent, ""},
    {"tixati.exe", "Tixati", C::Torrent, ""},
    {"biglybt.exe", "BiglyBT", C::Torrent, ""},
    {"steam.exe", "Steam", C::Launcher, "steam"},
    {"epicgameslauncher.exe", "Epic Games", C::Launcher, "epic"},
    {"battle.net.exe", "Battle.net", C::Launcher, "bnet"},
    {"agent.exe", "Blizzard Agent", C::Launcher, "bnet"},
    {"eadesktop.exe", "EA app", C::Launcher, "ea"},
    {"upc.exe", "Ubisoft Connect", C::Launcher, "ubi"},
    {"galaxyclient.exe", "GOG Galaxy", C::Launcher, ""},
    {"riotclientservices.exe", "Riot Client", C::Launcher, "riot"},
    {"lesta game center.exe", "Lesta Game Center", C::Launcher, "lesta"},
    {"wargaming.net game center.exe", "Wargaming Game Center", C::Launcher, "wg"},
    {"onedrive.exe", "OneDrive", C::Cloud, ""},
    {"dropbox.exe", "Dropbox", C::Cloud, ""},
    {"googledrivefs.exe", "Google Drive", C::Cloud, ""},
    {"yandexdisk2.exe", "Яндекс Диск", C::Cloud, ""},
    {"discord.exe", "Discord", C::Stream, ""},
    {"obs64.exe", "OBS Studio", C::Stream, ""},
    {"telegram.exe", "Telegram", C::Stream, ""},
    {"chrome.exe", "Google Chrome", C::Browser, ""},
    {"msedge.exe", "Microsoft Edge", C::Browser, ""},
    {"firefox.exe", "Firefox", C::Browser, ""},
    {"opera.exe", "Opera", C::Browser, ""},
    {"browser.exe", "Яндекс Браузер", C::Browser, ""},
    {"svchost.exe", "Службы Windows", C::Update, ""},
    {"tiworker.exe", "Установщик обновлений Windows", C::Update, ""},
    {"mousocoreworker.exe", "Центр обновления Windows", C::Update, ""},
    {"msmpeng.exe", "Защитник Windows", C::SystemPart, ""},
    {"mpdefendercoreservice.exe", "Защитник Windows", C::SystemPart, ""},
    {"searchindexer.exe", "Поиск Windows", C::SystemPart, ""},
    {"dwm.exe", "Диспетчер окон Windows", C::SystemPart, ""},
    {"explorer.exe", "Проводник", C::SystemPart, ""},
    {"csrss.exe", "Windows", C::SystemPart, ""},
    {"lsass.exe", "Windows", C::SystemPart, ""},
    {"services.exe", "Windows", C::SystemPart, ""},
    {"wininit.exe", "Windows", C::SystemPart, ""},
    {"winlogon.exe", "Windows", C::SystemPart, ""},
    {"smss.exe", "Windows", C::SystemPart, ""},
    {"audiodg.exe", "Звук Windows", C::SystemPart, ""},
    {"vgc.exe", "Riot Vanguard", C::SystemPart, ""},
    {"easyanticheat.exe", "Easy Anti-Cheat", C::SystemPart, ""},
    {"beservice.exe", "BattlEye", C::SystemPart, ""},
    {"league of legends.exe", "League of Legends", C::Game, "riot"},
    {"valorant-win64-shipping.exe", "Valorant", C::Game, "riot"},
    {"cs2.exe", "Counter-Strike 2", C::Game, "steam"},
    {"dota2.exe", "Dota 2", C::Game, "steam"},
    {"deadlock.exe", "Deadlock", C::Game, "steam"},
    {"project8.exe", "Deadlock", C::Game, "steam"},
    {"tslgame.exe", "PUBG", C::Game, "steam"},
    {"r5apex.exe", "Apex Legends", C::Game, "steam"},
    {"r5apex_dx12.exe", "Apex Legends", C::Game, "steam"},
    {"fortniteclient-win64-shipping.exe", "Fortnite", C::Game, "epic"},
    {"escapefromtarkov.exe", "Escape from Tarkov", C::Game, ""},
    {"rustclient.exe", "Rust", C::Game, "steam"},
    {"overwatch.exe", "Overwatch 2", C::Game, "bnet"},
    {"rainbowsix.exe", "Rainbow Six Siege", C::Game, "ubi"},
    {"rocketleague.exe", "Rocket League", C::Game, "epic"},
    {"marvel-win64-shipping.exe", "Marvel Rivals", C::Game, "steam"},
    {"worldoftanks.exe", "Мир танков", C::Game, "lesta"},
    {"aces.exe", "War Thunder", C::Game, ""},
    {"genshinimpact.exe", "Genshin Impact", C::Game, ""},
    {"wow.exe", "World of Warcraft", C::Game, "bnet"},
    {"lostark.exe", "Lost Ark", C::Game, "steam"},
    // Native Linux builds, named as their install folders ship them (Proton games
    // keep the Windows names above: Wine leaves those in argv[0]).
    {"cs2", "Counter-Strike 2", C::Game, "steam"},
    {"dota2", "Dota 2", C::Game, "steam"},
    {"aces", "War Thunder", C::Game, ""},
}};

// Program, and any value that no case names, falls through to the generic text after the switch,
// so a category without its own case still gets a description.
std::string_view category_description(ProcCategory category) {
  switch (category) {
    case C::Torrent:
      return "торрент-клиент";
    case C::Launcher:
      return "лаунчер, загрузки";
    case C::Stream:
      return "голос и трансляции";
    case C::Update:
      return "обновления Windows";
    case C::Cloud:
      return "синхронизация";
    case C::Browser:
      return "браузер";
    case C::Game:
      return "игра";
    case C::SystemPart:
      return "системный процесс";
    case C::Program:
      break;
  }
  return "программа";
}

// Game, SystemPart and Program share the label "other", so the JSON kind cannot tell them apart;
// the system and locked flags carry that difference instead, and new_group in resources.cpp sets
// them side by side.
std::string_view category_label(ProcCategory category) {
  switch (category) {
    case C::Torrent:
      return "torrent";
    case C::Launcher:
      return "launcher";
    case C::Stream:
      return "stream";
    case C::Update:
      return "update";
    case C::Cloud:
      return "cloud";
    case C::Browser:
      return "browser";
    case C::Game:
    case C::SystemPart:
    case C::Program:
      break;
  }
  return "other";
}

// True for Update and SystemPart only; a Game is not system, but category_locked still covers it.
bool category_system(ProcCategory category) {
  return category == C::Update || category == C::SystemPart;
}

// Launcher is not locked here, even though pausing a launcher that a running game needs is
// refused: that refusal depends on which games are running and is made in check_touchable.
bool category_locked(ProcCategory category) {
  return category_system(category) || category == C::Game;
}

// The comparison is exact and case-sensitive, so "Dwm.exe" misses the "dwm.exe" row. The returned
// copy's string_views point into string literals, so it stays valid after the call; since no key
// repeats, the first match is the only one.
std::optional<KnownExe> classify(std::string_view exe) {
  for (const auto& row : KNOWN_EXES) {
    if (row.exe == exe) return row;
  }
  return std::nullopt;
}

// Example: "dwm.exe" has a row and yields its display name, "tool.exe" has none and yields "tool",
// and "tool.EXE" keeps its suffix because the check is case-sensitive.
std::string display_name(std::string_view exe) {
  if (auto row = classify(exe)) return std::string(row->display_name);
  constexpr std::string_view kExt = ".exe";
  // The size check comes first because, for a name shorter than four characters, the subtraction
  // would wrap around and substr would be asked to start past the end.
  if (exe.size() >= kExt.size() && exe.substr(exe.size() - kExt.size()) == kExt) {
    exe.remove_suffix(kExt.size());
  }
  return std::string(exe);
}

// A miss means Program, so an unknown executable gets the generic description, the label "other",
// and neither the system nor the locked flag.
ProcCategory category_of(std::string_view exe) {
  auto row = classify(exe);
  return row ? row->category : C::Program;
}

}  // namespace trelk
