/*
 * Checks how app_data_dir picks the per-user data folder from an injected environment lookup and
 * an OS family, and that non-ASCII folder names come back intact through the UTF-8 path helpers.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/paths.hpp"

namespace trelk {
namespace {

TEST(AppDataDir, ResolvesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    OsFamily os;
    std::string want;
  };
  // The order shown: APPDATA on any OS, then a non-empty XDG_CONFIG_HOME, then HOME plus
  // ".config", and finally the bare relative folder name. On Windows without APPDATA, HOME is not
  // used.
  const Case cases[] = {
      {"APPDATA wins on Windows",
       {{"APPDATA", "C:/Users/u/AppData/Roaming"}},
       OsFamily::Windows,
       "C:/Users/u/AppData/Roaming/app.trelk.client"},
      {"APPDATA wins on Linux too",
       {{"APPDATA", "/tmp/appdata"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/home/u"}},
       OsFamily::Linux,
       "/tmp/appdata/app.trelk.client"},
      {"Windows without APPDATA is relative",
       {{"HOME", "/home/u"}},
       OsFamily::Windows,
       "app.trelk.client"},
      {"XDG before HOME",
       {{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/home/u"}},
       OsFamily::Linux,
       "/x/app.trelk.client"},
      {"empty XDG is ignored",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
       OsFamily::Linux,
       "/home/u/.config/app.trelk.client"},
      {"nothing set", {}, OsFamily::Linux, "app.trelk.client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands in for the process environment. nullopt means unset, which is not the same as set to
    // an empty string.
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(app_data_dir(env, c.os), path_from_utf8(c.want));
  }
}

TEST(AppDataDir, KeepsNonAsciiPaths) {
  auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "APPDATA") return std::string("/tmp/Пользователь");
    return std::nullopt;
  };
  // parent_path drops the application folder, leaving the APPDATA value, which must come back as
  // the same UTF-8 bytes.
  EXPECT_EQ(path_to_utf8(app_data_dir(env, OsFamily::Linux).parent_path()), "/tmp/Пользователь");
}

}  // namespace
}  // namespace trelk
