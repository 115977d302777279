/*
 * Works out the application data folder from an injected environment lookup, with `APPDATA` first
 * on every system and XDG or `HOME` after it only on Linux. It also reads whole files and converts
 * between UTF-8 strings and paths.
 */
#include "core/paths.hpp"

#include <fstream>
#include <sstream>

namespace trelk {

namespace {
bool non_empty(const std::optional<std::string>& v) {
  return v && !v->empty();
}
}  // namespace

std::filesystem::path app_data_dir(const EnvLookup& env, OsFamily os) {
  // `APPDATA` is checked before the OS branch, so a set value applies on Linux too; an empty value
  // counts as unset.
  if (auto appdata = env("APPDATA"); non_empty(appdata)) {
    return path_from_utf8(*appdata) / kAppId;
  }
  if (os == OsFamily::Linux) {
    if (auto xdg = env("XDG_CONFIG_HOME"); non_empty(xdg)) return path_from_utf8(*xdg) / kAppId;
    if (auto home = env("HOME"); non_empty(home)) {
      return path_from_utf8(*home) / ".config" / kAppId;
    }
  }
  // This relative path resolves against the current working directory.
  return std::filesystem::path(kAppId);
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::filesystem::path path_from_utf8(const std::string& text) {
  // Each byte is copied into a `char8_t` as it is, with no UTF-8 validation.
  std::u8string u8(text.begin(), text.end());
  return std::filesystem::path(u8);
}

std::string path_to_utf8(const std::filesystem::path& path) {
  auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace trelk
