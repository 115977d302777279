#pragma once
// Self-update on Windows. The download named by the manifest's "windows-x86_64"
// entry is the signed installer trelk-setup.exe (installer/windows). Once its
// signature checks out it is written to a fresh folder of the user's temporary
// folder and started elevated (the user confirms once) in passive mode; the
// installer asks this desktop to quit, replaces the files, restarts the service and
// then starts the new desktop itself.
#include <functional>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "shell/updater.hpp"

namespace trelk {

inline constexpr const char* kWindowsUpdatePlatform = "windows-x86_64";
// Progress window, no questions, and the new desktop started at the end.
inline constexpr const wchar_t* kInstallerArguments = L"/PASSIVE /UPDATE";
// The installer's file name inside its folder "trelk-update-*" of the temporary folder.
inline constexpr const wchar_t* kInstallerName = L"trelk-setup.exe";
// No installer comes near this; a larger answer is refused while it arrives.
inline constexpr std::uint64_t kMaxUpdateDownload = 256ull << 20;

// HTTP(S) GET through WinHTTP with progress: the body of a 200 answer, or why not.
// Blocking; any thread.
Result<std::string> win32_download(const std::string& url, const Progress& progress);

// Writes the verified installer and starts it with kInstallerArguments through the
// "runas" verb; empty, or the failure's text (a refused elevation included). What
// runs is what was verified: the file stays open without write or delete sharing
// until the process has started, and is read back first. Folders left by earlier
// updates are removed on the way when nothing holds them any more.
std::string start_update_installer(const std::string& bytes);

// The desktop's updater: manifest URL and key built in (TRELK_UPDATE_URL and
// TRELK_UPDATE_KEY in the environment override them), or null when there is no key,
// since nothing could be verified. `started` runs once an installer is on its way.
std::shared_ptr<Updater> make_win32_updater(std::function<void()> started);

}  // namespace trelk
