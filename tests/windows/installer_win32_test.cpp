// trelk-setup.exe for real under Wine: install, upgrade over a running desktop and
// service, uninstall; and the self-update from a loopback manifest through the real
// desktop (with the fake WebView2 runtime the installer places as its stand-in).
// The installers are built with the stand-in DLLs (cmake/tests_installer_win32.cmake).
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "child_win32.hpp"
#include "core/json.hpp"
#include "platform/win32/desktop_win32.hpp"
#include "platform/win32/update_win32.hpp"
#include "update_signer_support.hpp"
#include "windows/loopback_server_win32.hpp"

namespace trelk {
namespace {

using test::LoopbackServer;
using test::TestSigner;

// The uninstall entry under HKEY_LOCAL_MACHINE; each registry helper below reads this key, and
// uninstall_key_present only checks that it opens.
constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\trelk";

std::string read_file(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Any attributes at all count, so folders pass as well as files; the install_dir() checks rely on
// that.
bool exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A failed shell lookup gives an empty string, and the paths built from it below then lose their
// folder prefix.
std::wstring known_folder(int csidl) {
  wchar_t path[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, 0, path))) return {};
  return path;
}

std::wstring install_dir() {
  return known_folder(CSIDL_PROGRAM_FILES) + L"\\trelk";
}

std::wstring shortcut() {
  return known_folder(CSIDL_COMMON_PROGRAMS) + L"\\trelk.lnk";
}

std::wstring data_dir() {
  return known_folder(CSIDL_APPDATA) + L"\\app.trelk.client";
}

// Any failure, whether the key, the value or the type is missing, gives nullopt, so an EXPECT_EQ
// against a string fails visibly instead of reading garbage.
std::optional<std::wstring> uninstall_text(const wchar_t* name) {
  wchar_t value[2048];
  // RegGetValueW takes the size in bytes, so this is 4096 for the 2048 wide characters.
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// Same lookup for a REG_DWORD value; EstimatedSize falls back to 0 through value_or when it is
// absent.
std::optional<DWORD> uninstall_number(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, name, RRF_RT_REG_DWORD, nullptr, &value,
                   &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

// Opening the key is the only test of presence, because uninstall_text would also miss on a key
// that exists without the asked value.
bool uninstall_key_present() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// Snapshot of trelk-svc; every field stays zero or empty when the service or its config cannot be
// read, so registered alone tells whether it exists.
struct ServiceFacts {
  bool registered = false;
  DWORD type = 0, start = 0, state = 0;
  std::wstring command, account;
};

// Opens the manager with connect rights only and the service with query rights; a missing manager
// or service returns the default facts with registered false.
ServiceFacts service_facts() {
  ServiceFacts f;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return f;
  SC_HANDLE service =
      OpenServiceW(manager, L"trelk-svc", SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS);
  if (service) {
    f.registered = true;
    // The API stores the config's strings in the same buffer after the struct, so it needs room
    // beyond sizeof the struct; if 8192 bytes were too small the query fails and type, start,
    // command and account keep their defaults.
    alignas(QUERY_SERVICE_CONFIGW) char buffer[8192];
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer);
    DWORD needed = 0;
    if (QueryServiceConfigW(service, config, sizeof(buffer), &needed)) {
      f.type = config->dwServiceType;
      f.start = config->dwStartType;
      // Null string pointers become empty strings, so the expected command and account simply fail
      // to match.
      f.command = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
      f.account = config->lpServiceStartName ? config->lpServiceStartName : L"";
    }
    SERVICE_STATUS status{};
    // state stays 0 when the status query fails, and 0 is not SERVICE_RUNNING, so service_running
    // keeps polling.
    if (QueryServiceStatus(service, &status)) f.state = status.dwCurrentState;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return f;
}

// A desktop's message-only window and the process that owns it, other than `not_pid`.
std::pair<HWND, DWORD> desktop_window(DWORD not_pid = 0) {
  // Passing the previous window makes FindWindowExW continue after it through the message-only
  // windows of the desktop class; with the default not_pid of 0 the first one found wins.
  for (HWND w = nullptr; (w = FindWindowExW(HWND_MESSAGE, w, kDesktopClass, nullptr));) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid != not_pid) return {w, pid};
  }
  return {nullptr, 0};
}

// The returned size is the character count without the terminator, which sets the string's length;
// any failure gives an empty path.
std::wstring image_of(DWORD pid) {
  ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  if (!process.valid() || !QueryFullProcessImageNameW(process.get(), 0, path, &size)) return {};
  return std::wstring(path, size);
}

// Connection: close matches the loopback server, which sends one reply per connection and then
// closes it.
std::string ok_response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The notes are non-ASCII text, so the offer check also covers UTF-8 passing through the updater
// unchanged.
std::string manifest(const std::string& version, const std::string& url,
                     const std::string& signature) {
  return Json{{"version", version},
              {"notes", "Быстрее"},
              {"platforms", {{kWindowsUpdatePlatform, {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

// The updater's own path with a stand-in installer that notes how it was started.
TEST(Win32Updater, StartsOnlyAVerifiedInstallerAndInPassiveMode) {
  const std::string standin = read_file(test::host_path(TRELK_SETUP_STANDIN));
  ASSERT_FALSE(standin.empty());
  struct Case {
    const char* name;
    char signer;
    bool runs;
  };
  // The updater always trusts signer 'r', and both cases sign the same bytes, so only the signing
  // key differs between them.
  const Case cases[] = {{"signed with the release key", 'r', true},
                        {"signed with another key", 'o', false}};
  TestSigner release('r');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestSigner signer(c.signer);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // Named per test process so parallel runs do not share it, and deleted first so a leftover
    // file cannot pass the check.
    const std::wstring noted =
        std::wstring(temp) + L"trelk-standin-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    DeleteFileW(noted.c_str());
    SetEnvironmentVariableW(L"TRELK_SETUP_STANDIN_OUT", noted.c_str());

    // Started with an empty reply because the manifest must name the server's own base URL, known
    // only once its port is bound; afterwards the first connection gets the manifest and the
    // second and any later get the installer.
    LoopbackServer server("");
    server.reply_with({ok_response(manifest("0.2.0", server.base() + "/trelk-setup.exe",
                                            signer.signature(standin))),
                       ok_response(standin)});
    // Installed version 0.1.0 against the offered 0.2.0, trusting only the release key, with the
    // real Windows download and installer launch.
    Updater updater({server.base() + "/updates/latest.json", release.key_setting(), "0.1.0",
                     kWindowsUpdatePlatform},
                    win32_download, start_update_installer);
    auto offer = updater.check();
    ASSERT_TRUE(offer) << offer.error();
    // The offer exposes only version and notes, not the URL or signature.
    EXPECT_EQ(offer.value(), (Json{{"version", "0.2.0"}, {"notes", "Быстрее"}}));
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    auto downloaded =
        updater.download("0.2.0", [&](std::uint64_t r, std::optional<std::uint64_t> t) {
          received = r;
          total = t;
        });
    EXPECT_EQ(received, standin.size());
    EXPECT_EQ(total, std::optional<std::uint64_t>(standin.size()));
    // Called in both cases; after a rejected download it must refuse with kUpdateNotDownloaded
    // rather than start anything.
    auto installed = updater.install("0.2.0");
    if (c.runs) {
      ASSERT_TRUE(downloaded) << downloaded.error();
      ASSERT_TRUE(installed) << installed.error();
      ASSERT_TRUE(test::eventually([&] { return !read_file(noted).empty(); }));
      const std::string line = read_file(noted);
      const std::wstring command(reinterpret_cast<const wchar_t*>(line.data()),
                                 line.size() / sizeof(wchar_t));
      // The passive-mode arguments must come last after a space, and the path must hold the
      // trelk-update- name of the downloaded copy.
      EXPECT_TRUE(command.ends_with(std::wstring(L" ") + kInstallerArguments))
          << from_wide(command);
      EXPECT_NE(command.find(std::wstring(L"\\trelk-update-")), std::wstring::npos)
          << from_wide(command);
    } else {
      EXPECT_EQ(downloaded.error(), kUpdateBadSignature);
      EXPECT_EQ(installed.error(), kUpdateNotDownloaded);
      Sleep(300);
      EXPECT_FALSE(exists(noted)) << "an unverified installer ran";
    }
    DeleteFileW(noted.c_str());
  }
  // Removed so processes started later do not see it.
  SetEnvironmentVariableW(L"TRELK_SETUP_STANDIN_OUT", nullptr);

  // Every connection gets the 404; win32_download must report it as "HTTP 404" even with no
  // progress callback.
  LoopbackServer missing(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(win32_download(missing.base() + "/trelk-setup.exe", {}).error(), "HTTP 404");
}

#ifdef TRELK_TEST_SETUP

// The real installer in a Wine prefix where trelk was never installed.
class Win32Installer : public ::testing::Test {
 protected:
  // Skips instead of failing when the installers were not built or trelk is already there, since
  // these tests install system-wide and purge in TearDown.
  void SetUp() override {
    setup_ = test::host_path(TRELK_TEST_SETUP);
    next_ = test::host_path(TRELK_TEST_SETUP_NEXT);
    if (!exists(setup_) || !exists(next_)) GTEST_SKIP() << "the test installers were not built";
    if (exists(install_dir()) || service_facts().registered) {
      GTEST_SKIP() << "trelk is already installed in this prefix";
    }
  }
  // Desktops are closed before the purge so the uninstaller meets no running desktop, and /PURGE
  // leaves no data behind for the next test.
  void TearDown() override {
    for (auto& desktop : desktops_) close_desktop(desktop);
    if (exists(install_dir() + L"\\uninstall.exe")) uninstall(L"/S /PURGE");
  }

  // code starts at 99, which no assertion here expects, so a run that never sets it cannot pass as
  // 0 or 3.
  DWORD install(const std::wstring& setup, const std::wstring& args = L"/S") {
    DWORD code = 99;
    test::run(setup, args, &code);
    return code;
  }
  // The uninstaller hands over to a copy of itself and returns at once.
  bool uninstall(const std::wstring& args) {
    test::run(install_dir() + L"\\uninstall.exe", args);
    // Since the uninstaller returns early, success is the install folder vanishing within 30
    // seconds.
    return test::eventually([] { return !exists(install_dir()); }, std::chrono::seconds(30));
  }
  std::string ping() {
    std::string out = test::run(install_dir() + L"\\trelk.exe", L"--service-ping");
    // Dropping carriage returns lets the output be compared without regard to line endings.
    std::erase(out, '\r');
    return out;
  }
  bool service_running() {
    // Polled because the service may still be starting; any other state, including 0 from a failed
    // query, keeps waiting.
    return test::eventually([] { return service_facts().state == SERVICE_RUNNING; },
                            std::chrono::seconds(30));
  }
  // The installed desktop, once its window is up; its process stays in desktops_.
  HANDLE start_desktop() {
    // Kept in desktops_ even when its window never shows up, so TearDown still ends it.
    test::Process p = test::start(install_dir() + L"\\trelk.exe", L"", false);
    if (!p.handle.valid()) return nullptr;
    const DWORD pid = GetProcessId(p.handle.get());
    // Read before the Process is moved into desktops_, which owns the handle from then on.
    const HANDLE process = p.handle.get();
    desktops_.push_back(std::move(p));
    // Ready means the first desktop window found belongs to this pid.
    if (!test::eventually([&] { return desktop_window().second == pid; })) return nullptr;
    return process;
  }
  // A desktop this test did not start, held from when it is found.
  HANDLE adopt_desktop(DWORD pid) {
    test::Process p;
    // SYNCHRONIZE serves the wait in exit_of, query rights serve GetProcessId and terminate serves
    // kill; if opening fails the handle is invalid and close_desktop skips it.
    p.handle = ScopedHandle(OpenProcess(
        SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid));
    desktops_.push_back(std::move(p));
    return desktops_.back().handle.get();
  }
  // Waits for the process to end; its exit code, or nothing.
  static std::optional<DWORD> exit_of(HANDLE process, DWORD limit_ms = 30000) {
    // A null handle and a timeout both give nullopt.
    if (!process || WaitForSingleObject(process, limit_ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
  }
  // Asks it to quit as the installer does; ends it if it will not.
  static void close_desktop(test::Process& desktop) {
    if (!desktop.handle.valid()) return;
    const DWORD pid = GetProcessId(desktop.handle.get());
    // Posts kQuitMessage to each desktop window this pid owns; if the process has not exited
    // within 10 seconds it is killed.
    for (HWND w = nullptr; (w = FindWindowExW(HWND_MESSAGE, w, kDesktopClass, nullptr));) {
      DWORD owner = 0;
      GetWindowThreadProcessId(w, &owner);
      if (owner == pid) PostMessageW(w, kQuitMessage, 0, 0);
    }
    if (!exit_of(desktop.handle.get(), 10000)) desktop.kill();
  }
  void expect_installed(const std::string& version) {
    const std::wstring dir = install_dir();
    // Seven files must be present, and trelk.exe and the loader must match the build's outputs
    // byte for byte, the loader being the fake WebView2.
    for (const wchar_t* file :
         {L"trelk.exe", L"WebView2Loader.dll", L"wireguard.dll", L"trelk.ico", L"uninstall.exe",
          L"install-service.cmd", L"uninstall-service.cmd"}) {
      EXPECT_TRUE(exists(dir + L"\\" + file)) << from_wide(file);
    }
    EXPECT_EQ(read_file(dir + L"\\trelk.exe"), read_file(test::host_path(TRELK_EXE)));
    EXPECT_EQ(read_file(dir + L"\\WebView2Loader.dll"),
              read_file(test::host_path(TRELK_FAKE_WEBVIEW2)));
    EXPECT_TRUE(exists(shortcut()));

    EXPECT_EQ(uninstall_text(L"DisplayName"), L"trelk");
    EXPECT_EQ(uninstall_text(L"DisplayVersion"), to_wide(version));
    EXPECT_EQ(uninstall_text(L"Publisher"), L"trelk");
    EXPECT_EQ(uninstall_text(L"DisplayIcon"), dir + L"\\trelk.ico");
    EXPECT_EQ(uninstall_text(L"UninstallString"), L"\"" + dir + L"\\uninstall.exe\"");
    EXPECT_EQ(uninstall_text(L"QuietUninstallString"), L"\"" + dir + L"\\uninstall.exe\" /S");
    // Kilobytes of the folder: trelk.exe alone is several megabytes.
    EXPECT_GT(uninstall_number(L"EstimatedSize").value_or(0), 1000u);

    const auto service = service_facts();
    ASSERT_TRUE(service.registered);
    EXPECT_EQ(service.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(service.start, static_cast<DWORD>(SERVICE_AUTO_START));
    // The path is quoted so the space in Program Files does not split the command.
    EXPECT_EQ(service.command, L"\"" + dir + L"\\trelk.exe\" --service");
    EXPECT_EQ(service.account, L"LocalSystem");
    EXPECT_TRUE(service_running()) << "state " << service_facts().state;
    // rfind at position 0 is a starts-with test; it is retried because the service may answer
    // pings only some time after reaching running.
    EXPECT_TRUE(test::eventually([&] { return ping().rfind("ping: Some({\"ok\":true", 0) == 0; }))
        << ping();
  }
  // The data folder is left out here, as one test expects it kept and another expects it purged.
  void expect_removed() {
    EXPECT_FALSE(exists(install_dir()));
    EXPECT_FALSE(exists(shortcut()));
    EXPECT_FALSE(uninstall_key_present());
    EXPECT_FALSE(service_facts().registered);
  }

  // setup_ installs TRELK_VERSION and next_ installs TRELK_TEST_NEXT_VERSION, used as the upgrade.
  std::wstring setup_, next_;
  // Every desktop process started or adopted here; TearDown closes them all.
  std::vector<test::Process> desktops_;
};

TEST_F(Win32Installer, InstallsUpgradesOverARunningDesktopAndUninstallsAllButTheData) {
  // Player data written before installing, which a plain /S uninstall must leave in place.
  CreateDirectoryW(data_dir().c_str(), nullptr);
  const std::wstring key = data_dir() + L"\\wg.key";
  std::ofstream(key.c_str(), std::ios::binary) << "player's key";

  // The service loads wireguard.dll from the program's folder, so no one chooses
  // another (a user-writable) one: a folder given with /D= is ignored.
  const std::wstring elsewhere = known_folder(CSIDL_COMMON_APPDATA) + L"\\trelk-elsewhere";
  // Exit code 0 means full success, unlike the 3 seen when the service fails to start.
  ASSERT_EQ(install(setup_, L"/S /D=" + elsewhere), 0u);
  EXPECT_FALSE(exists(elsewhere));
  expect_installed(TRELK_VERSION);

  // The upgrade asks the running desktop to quit (it ends as when the player
  // quits, code 0), stops the service, replaces the files and starts it again.
  const HANDLE desktop = start_desktop();
  ASSERT_TRUE(desktop) << "the installed desktop did not start";
  ASSERT_EQ(install(next_), 0u);
  EXPECT_EQ(exit_of(desktop), std::optional<DWORD>(0));
  expect_installed(TRELK_TEST_NEXT_VERSION);

  ASSERT_TRUE(uninstall(L"/S"));
  expect_removed();
  EXPECT_EQ(read_file(key), "player's key") << "the player's data went with the program";
  DeleteFileW(key.c_str());
  RemoveDirectoryW(data_dir().c_str());
}

// The files and the entry stay, so the app still works (elevated, in process) and
// the uninstaller can take it all away; the exit code says the service is missing.
TEST_F(Win32Installer, AServiceThatDoesNotStartIsReportedAndTheRestStaysInstalled) {
  // An installer whose service is built not to start; it must exit with 3 yet leave the program
  // installed.
  const std::wstring broken = test::host_path(TRELK_TEST_SETUP_NO_SERVICE);
  ASSERT_TRUE(exists(broken));
  EXPECT_EQ(install(broken), 3u);
  EXPECT_TRUE(exists(install_dir() + L"\\trelk.exe"));
  EXPECT_TRUE(exists(install_dir() + L"\\uninstall.exe"));
  EXPECT_EQ(uninstall_text(L"DisplayVersion"), to_wide(TRELK_VERSION));
  EXPECT_TRUE(service_facts().registered);
  EXPECT_NE(service_facts().state, static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(uninstall(L"/S"));
  expect_removed();
}

// The whole self-update: the installed desktop finds the next version in a loopback
// manifest, downloads and checks the installer, starts it in passive mode and
// quits; the installer replaces it and starts the new desktop.
TEST_F(Win32Installer, SelfUpdateReplacesTheRunningDesktopAndStartsTheNewOne) {
  ASSERT_EQ(install(setup_), 0u);
  const std::string next_version = TRELK_TEST_NEXT_VERSION;
  // The next installer's bytes, served as the download and signed with the release key the desktop
  // is told to trust.
  const std::string setup_bytes = read_file(next_);
  TestSigner release('r');
  LoopbackServer server("");
  server.reply_with({ok_response(manifest(next_version, server.base() + "/trelk-setup.exe",
                                          release.signature(setup_bytes))),
                     ok_response(setup_bytes)});

  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  // A per-process folder holding the fake WebView2's scenario and log.
  const std::wstring work =
      std::wstring(temp) + L"trelk-selfupdate-test-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(work.c_str(), nullptr);
  const std::wstring scenario = work + L"\\scenario.txt";
  const std::wstring log = work + L"\\fake-webview2.log";
  const std::string page = "msg main https://ui.trelk.example/index.html ";
  const std::string version = "{\"version\":\"" + next_version + "\"}";
  // Four page calls in order, check, download, install and relaunch, each waiting for the reply
  // carrying its id before the next is sent.
  std::ofstream(scenario.c_str(), std::ios::binary)
      << "wait background overlay\n"
      << page << "{\"id\":1,\"cmd\":\"shell:update_check\",\"args\":null}\n"
      << "wait \"id\":1\n"
      << page << "{\"id\":2,\"cmd\":\"shell:update_download\",\"args\":" << version << "}\n"
      << "wait \"id\":2\n"
      << page << "{\"id\":3,\"cmd\":\"shell:update_install\",\"args\":" << version << "}\n"
      << "wait \"id\":3\n"
      << page << "{\"id\":4,\"cmd\":\"shell:relaunch\",\"args\":null}\n";
  // Set only around start_desktop, then cleared so later processes this test starts do not inherit
  // them; the new desktop still gets them through the old one, hence the emptied scenario.
  SetEnvironmentVariableW(L"TRELK_FAKE_WV2_SCRIPT", scenario.c_str());
  SetEnvironmentVariableW(L"TRELK_FAKE_WV2_LOG", log.c_str());
  SetEnvironmentVariableW(L"TRELK_UPDATE_URL",
                          to_wide(server.base() + "/updates/latest.json").c_str());
  SetEnvironmentVariableW(L"TRELK_UPDATE_KEY", to_wide(release.key_setting()).c_str());
  const HANDLE old = start_desktop();
  for (const wchar_t* name : {L"TRELK_FAKE_WV2_SCRIPT", L"TRELK_FAKE_WV2_LOG", L"TRELK_UPDATE_URL",
                              L"TRELK_UPDATE_KEY"}) {
    SetEnvironmentVariableW(name, nullptr);
  }
  ASSERT_TRUE(old) << "the installed desktop did not start";

  // The old desktop answers the four calls and quits, without starting itself again.
  EXPECT_EQ(exit_of(old, 60000), std::optional<DWORD>(0)) << read_file(log);
  // The new desktop inherits the same scenario: it must not update again.
  std::ofstream(scenario.c_str(), std::ios::binary | std::ios::trunc).close();
  // Reply objects list keys in sorted order, so notes precede version in the check's answer;
  // download and install answer null on success.
  const std::string calls = read_file(log);
  EXPECT_NE(calls.find("\"id\":1,\"ok\":{\"notes\":\"Быстрее\",\"version\":\"" + next_version),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("{\"id\":2,\"ok\":null}"), std::string::npos) << calls;
  EXPECT_NE(calls.find("{\"id\":3,\"ok\":null}"), std::string::npos) << calls;
  // Exactly the manifest and the installer were fetched, so the new desktop did not check again.
  EXPECT_EQ(server.requests().size(), 2u);

  // The registry version changes once the passive installer has finished.
  EXPECT_TRUE(
      test::eventually([&] { return uninstall_text(L"DisplayVersion") == to_wide(next_version); },
                       std::chrono::seconds(60)));
  DWORD fresh = 0;
  // The new desktop is any desktop window not owned by the old pid; fresh records that owner from
  // inside the poll.
  EXPECT_TRUE(
      test::eventually([&] { return (fresh = desktop_window(GetProcessId(old)).second) != 0; },
                       std::chrono::seconds(60)))
      << "the installer did not start the new desktop";
  if (fresh) {
    // Adopted so TearDown ends it if the test stops early.
    adopt_desktop(fresh);
    EXPECT_EQ(image_of(fresh), install_dir() + L"\\trelk.exe");
  }
  EXPECT_TRUE(service_running());

  // Asked to, the uninstaller takes the player's data as well.
  CreateDirectoryW(data_dir().c_str(), nullptr);
  std::ofstream((data_dir() + L"\\wg.key").c_str(), std::ios::binary) << "key";
  // Cleared after closing so TearDown does not close them a second time.
  for (auto& desktop : desktops_) close_desktop(desktop);
  desktops_.clear();
  // With /PURGE the data folder goes too, which the check below confirms.
  ASSERT_TRUE(uninstall(L"/S /PURGE"));
  expect_removed();
  EXPECT_FALSE(exists(data_dir()));
  DeleteFileW(scenario.c_str());
  DeleteFileW(log.c_str());
  RemoveDirectoryW(work.c_str());
}

#endif  // TRELK_TEST_SETUP

}  // namespace
}  // namespace trelk
