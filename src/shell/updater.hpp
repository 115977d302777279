#pragma once
// Self-update: a static manifest ("/updates/latest.json") names the newest version
// and, per platform, the download URL and its signature. Signatures use the
// minisign format (Ed25519); the public key setting is the Base64 text of the
// signing tool's two-line public key file. A download is handed to the installer
// only after its signature checks out against that key.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace trelk {

struct UpdateKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the key setting: Base64 of "untrusted comment: …\n" + key line + "\n".
Result<UpdateKey> parse_update_key(std::string_view setting);

// Empty when `signature` (the Base64 of a minisign signature file, or the file's
// text itself) is a valid signature of `data` by `key`, trusted comment included;
// else why not.
std::string verify_update_signature(const UpdateKey& key, std::string_view data,
                                    std::string_view signature);

struct UpdateManifest {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;
};

// Strict reader of the manifest's entry for `platform` (for example "linux-x86_64").
Result<UpdateManifest> parse_update_manifest(std::string_view text, std::string_view platform);

// <0, 0, >0 like strcmp, on dotted numeric versions with an optional leading "v"; a
// pre-release ("1.2.0-rc1") sorts before its release. Unreadable parts count as 0.
int compare_versions(std::string_view a, std::string_view b);

// The product's update manifest.
inline constexpr const char* kUpdateManifestUrl = "https://trelk.app/updates/latest.json";

struct UpdaterConfig {
  std::string endpoint;    // URL of the manifest
  std::string public_key;  // the key setting
  std::string current_version;
  std::string platform;
  // An installation a package manager owns (the Linux package): a newer version is
  // still reported, marked "packageManager", but nothing is downloaded or replaced,
  // and no key is needed.
  bool package_manager = false;
};

using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
// Blocking HTTP GET: the body, or the failure's text.
using Fetch = std::function<Result<std::string>(const std::string& url, const Progress& progress)>;
// Puts verified bytes in place of the running program; empty or the failure's text.
using InstallBytes = std::function<std::string(const std::string& bytes)>;

// Blocking; call from the pool. Safe to share between threads.
class Updater {
 public:
  Updater(UpdaterConfig config, Fetch fetch, InstallBytes install);

  // {version, notes} of a newer version, or null.
  Result<Json> check();
  // Downloads and verifies `version` (the one check offered); null.
  Result<Json> download(const std::string& version, const Progress& progress);
  // Installs the verified download of `version`; null.
  Result<Json> install(const std::string& version);

 private:
  UpdaterConfig config_;
  Fetch fetch_;
  InstallBytes install_;
  std::mutex mutex_;
  std::optional<UpdateManifest> offered_;
  std::optional<std::string> verified_version_;
  std::string verified_bytes_;
};

// Texts of the updater's failures.
inline constexpr const char* kUpdateCheckFailed = "Не удалось проверить обновления";
inline constexpr const char* kUpdateBadSignature = "Подпись обновления неверна";
inline constexpr const char* kUpdateNotOffered = "Эта версия не предлагалась";
inline constexpr const char* kUpdateNotDownloaded = "Обновление не скачано";
inline constexpr const char* kUpdateByPackageManager =
    "Установлено из пакета: обновите через менеджер пакетов";

}  // namespace trelk
