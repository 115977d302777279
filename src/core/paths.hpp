#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace trelk {

inline constexpr const char* kAppId = "app.trelk.client";

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

enum class OsFamily { Windows, Linux };

#ifdef _WIN32
inline constexpr OsFamily kThisOs = OsFamily::Windows;
#else
inline constexpr OsFamily kThisOs = OsFamily::Linux;
#endif

// The application data directory. `APPDATA` wins on both systems (tests and the lab
// set it). Without it Windows uses the identifier as a relative path, as the
// product always has; Linux uses the XDG configuration folder.
std::filesystem::path app_data_dir(const EnvLookup& env, OsFamily os);

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// UTF-8 text <-> path, the same on both systems (Windows paths are UTF-16 inside).
std::filesystem::path path_from_utf8(const std::string& text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace trelk
