/*
 * Windows adapters for the registry, services, power plans, the memory cache, system facts,
 * startup and folders. A registry view reaches Windows as RRF flags for RegGetValueW or as access
 * bits for RegOpenKeyExW. Handles opened along the way are closed by ScopedKey, ScHandle or
 * ScopedHandle. powercfg and PowerShell run as time-limited child processes through child_, and
 * their output is parsed or split into lines. The other methods call Win32 directly and report
 * failure as nullopt, an empty list or a status value.
 */
#include "platform/win32/tune_win32.hpp"

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <utility>

#include "core/paths.hpp"
#include "platform/win32/wide_win32.hpp"
#include "sys/game_mode.hpp"

namespace trelk {

namespace {

// Any root other than CurrentUser selects HKEY_LOCAL_MACHINE.
HKEY root_key(RegRoot root) {
  return root == RegRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

// Access bits for RegOpenKeyExW; Default adds none and leaves the process's own view.
REGSAM view_sam(RegView view) {
  switch (view) {
    case RegView::View64:
      return KEY_WOW64_64KEY;
    case RegView::View32:
      return KEY_WOW64_32KEY;
    case RegView::Default:
      break;
  }
  return 0;
}

// The same view expressed as RegGetValueW flags, used where no key handle is opened first.
DWORD view_rrf(RegView view) {
  switch (view) {
    case RegView::View64:
      return RRF_SUBKEY_WOW6464KEY;
    case RegView::View32:
      return RRF_SUBKEY_WOW6432KEY;
    case RegView::Default:
      break;
  }
  return 0;
}

// Owns one opened registry key. A failed open leaves key_ null, which callers test through get(),
// and copying is deleted so the key is closed only once.
class ScopedKey {
 public:
  ScopedKey(HKEY root, const std::string& path, REGSAM access) {
    if (RegOpenKeyExW(root, to_wide(path).c_str(), 0, access, &key_) != ERROR_SUCCESS) {
      key_ = nullptr;
    }
  }
  ~ScopedKey() {
    if (key_) RegCloseKey(key_);
  }
  ScopedKey(const ScopedKey&) = delete;
  ScopedKey& operator=(const ScopedKey&) = delete;
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE handle) : h(handle) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

// Splits on '\n' only, so a '\r' before it stays in the line; "a\n\nb" gives a, an empty line and
// b, a final '\n' adds no empty line, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace

std::optional<std::uint32_t> Win32Registry::get_dword(RegRoot root, const std::string& key,
                                                      const std::string& name, RegView view) {
  DWORD value = 0;
  DWORD size = sizeof value;
  // RRF_RT_REG_DWORD limits the read to DWORD data, so a value of another type yields nullopt,
  // just as a missing one does.
  auto rc = RegGetValueW(root_key(root), to_wide(key).c_str(), to_wide(name).c_str(),
                         RRF_RT_REG_DWORD | view_rrf(view), nullptr, &value, &size);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return value;
}

std::optional<std::string> Win32Registry::get_string(RegRoot root, const std::string& key,
                                                     const std::string& name, RegView view,
                                                     std::size_t max_units) {
  std::wstring buffer(max_units, L'\0');
  DWORD size = static_cast<DWORD>(max_units * sizeof(wchar_t));
  auto rc = RegGetValueW(root_key(root), to_wide(key).c_str(), to_wide(name).c_str(),
                         RRF_RT_REG_SZ | view_rrf(view), nullptr, buffer.data(), &size);
  // ERROR_MORE_DATA: longer than the buffer, which counts as unreadable.
  if (rc != ERROR_SUCCESS) return std::nullopt;
  // size comes back in bytes including the NUL: "ab" reads as 6 bytes, which is 3 units, and the
  // loop below then drops the trailing NUL.
  buffer.resize(size / sizeof(wchar_t));
  while (!buffer.empty() && buffer.back() == L'\0') buffer.pop_back();
  return from_wide(buffer);
}

bool Win32Registry::set_dword(RegRoot root, const std::string& key, const std::string& name,
                              std::uint32_t value) {
  DWORD v = value;
  // There is no view parameter, so writes go through the process's default registry view.
  return RegSetKeyValueW(root_key(root), to_wide(key).c_str(), to_wide(name).c_str(), REG_DWORD, &v,
                         sizeof v) == ERROR_SUCCESS;
}

bool Win32Registry::set_string(RegRoot root, const std::string& key, const std::string& name,
                               const std::string& value) {
  auto wide = to_wide(value);
  // The terminating NUL is part of the data ("GpuPreference=2;" is 34 bytes).
  auto bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
  return RegSetKeyValueW(root_key(root), to_wide(key).c_str(), to_wide(name).c_str(), REG_SZ,
                         wide.c_str(), bytes) == ERROR_SUCCESS;
}

bool Win32Registry::delete_value(RegRoot root, const std::string& key, const std::string& name) {
  // True only when the value existed and was removed; a missing key or value returns false.
  return RegDeleteKeyValueW(root_key(root), to_wide(key).c_str(), to_wide(name).c_str()) ==
         ERROR_SUCCESS;
}

std::vector<RegValueInfo> Win32Registry::values(RegRoot root, const std::string& key,
                                                RegView view) {
  std::vector<RegValueInfo> out;
  ScopedKey k(root_key(root), key, KEY_READ | view_sam(view));
  if (!k.get()) return out;
  DWORD max_name = 0;
  DWORD max_data = 0;
  // Asks for the longest value name, which excludes its NUL, and the longest data in bytes; the
  // buffers below add one to each.
  if (RegQueryInfoKeyW(k.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       &max_name, &max_data, nullptr, nullptr) != ERROR_SUCCESS) {
    return out;
  }
  // Buffers sized from the key itself, so every value is listed with its whole
  // name, however long.
  std::wstring name(max_name + 1, L'\0');
  std::vector<BYTE> data(max_data + 1);
  for (DWORD i = 0;; ++i) {
    // Both lengths are reset on each pass because RegEnumValueW overwrites them with what it
    // wrote.
    DWORD name_len = static_cast<DWORD>(name.size());
    DWORD data_len = static_cast<DWORD>(data.size());
    auto rc =
        RegEnumValueW(k.get(), i, name.data(), &name_len, nullptr, nullptr, data.data(), &data_len);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // An entry that fails for any other reason is skipped, and enumeration moves on to the next
    // index.
    if (rc != ERROR_SUCCESS) continue;
    RegValueInfo info{from_wide(std::wstring(name.data(), name_len)), std::nullopt};
    // Only the first data byte is kept; empty data leaves first_byte unset.
    if (data_len > 0) info.first_byte = data[0];
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<std::string> Win32Registry::subkeys(RegRoot root, const std::string& key,
                                                RegView view) {
  std::vector<std::string> out;
  ScopedKey k(root_key(root), key, KEY_READ | view_sam(view));
  if (!k.get()) return out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[257];
    // A subkey name too long for the 257-unit buffer fails at that index and is skipped like any
    // other error.
    DWORD len = 257;
    auto rc = RegEnumKeyExW(k.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc == ERROR_SUCCESS) out.push_back(from_wide(std::wstring(name, len)));
  }
  return out;
}

ServiceStop Win32Services::stop_if_running(const std::string& name) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  // Failing to reach the manager or to open the service, including a service that does not exist,
  // counts as Denied.
  if (!manager.h) return ServiceStop::Denied;
  ScHandle service(
      OpenServiceW(manager.h, to_wide(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!service.h) return ServiceStop::Denied;
  SERVICE_STATUS status{};
  // A status that cannot be read is treated as NotRunning, so no stop is sent.
  if (!QueryServiceStatus(service.h, &status) || status.dwCurrentState != SERVICE_RUNNING) {
    return ServiceStop::NotRunning;
  }
  // Only sends the stop request; it returns without waiting for the service to reach the stopped
  // state.
  return ControlService(service.h, SERVICE_CONTROL_STOP, &status) ? ServiceStop::Stopped
                                                                  : ServiceStop::Denied;
}

void Win32Services::start(const std::string& name) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager.h) return;
  ScHandle service(OpenServiceW(manager.h, to_wide(name).c_str(), SERVICE_START));
  // The result of StartServiceW is ignored, and this method reports nothing.
  if (service.h) StartServiceW(service.h, 0, nullptr);
}

std::optional<std::string> Win32Power::run_powercfg(const std::vector<std::string>& args) {
  if (!child_) return std::nullopt;
  auto program = child_->system_program("powercfg.exe");
  if (!program) return std::nullopt;
  auto run = child_->run(*program, args, std::chrono::seconds(30));
  // Output counts only when powercfg started and exited with code 0; the run is given 30 seconds.
  if (!run.started || run.exit_code != 0) return std::nullopt;
  return run.out;
}

std::optional<std::string> Win32Power::active() {
  auto out = run_powercfg({"/getactivescheme"});
  if (!out) return std::nullopt;
  return parse_active_scheme(*out);
}

bool Win32Power::set_active(const std::string& plan) {
  // Success means powercfg exited with 0; its output is not examined.
  return run_powercfg({"/setactive", plan}).has_value();
}

std::vector<std::string> Win32Power::high_plans() {
  return {kUltimatePlan, kHighPlan};
}

bool Win32Power::acceptable(const std::string& plan) {
  // Any string that is_guid accepts counts, whether or not such a plan is installed.
  return is_guid(plan);
}

std::optional<std::uint64_t> Win32Memory::cache_bytes() {
  PERFORMANCE_INFORMATION info{};
  info.cb = sizeof info;
  if (!GetPerformanceInfo(&info, sizeof info)) return std::nullopt;
  // SystemCache is a page count: 1000 pages of 4096 bytes give 4,096,000 bytes, and the cast keeps
  // the product in 64 bits.
  return static_cast<std::uint64_t>(info.SystemCache) * info.PageSize;
}

PurgeStatus Win32Memory::purge() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &raw)) {
    return PurgeStatus::NoPrivilege;
  }
  ScopedHandle token(raw);
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, L"SeProfileSingleProcessPrivilege",
                             &privileges.Privileges[0].Luid)) {
    return PurgeStatus::NoPrivilege;
  }
  // Success with ERROR_NOT_ALL_ASSIGNED means the token lacks the privilege.
  if (!AdjustTokenPrivileges(token.get(), FALSE, &privileges, 0, nullptr, nullptr) ||
      GetLastError() != ERROR_SUCCESS) {
    return PurgeStatus::NoPrivilege;
  }
  using SetInfo = LONG(WINAPI*)(int, PVOID, ULONG);
  auto* ntdll = GetModuleHandleW(L"ntdll.dll");
  auto set = ntdll ? reinterpret_cast<SetInfo>(
                         reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetSystemInformation")))
                   : nullptr;
  // Without the ntdll export the purge is Refused, not NoPrivilege, because the privilege step has
  // already succeeded.
  if (!set) return PurgeStatus::Refused;
  // SystemMemoryListInformation (80) takes one 4-byte command; 4 purges the
  // standby list.
  ULONG command = 4;
  return set(80, &command, sizeof command) < 0 ? PurgeStatus::Refused : PurgeStatus::Done;
}

std::vector<std::string> Win32Facts::display_adapters() {
  if (!child_) return {};
  auto program = child_->system_program("WindowsPowerShell\\v1.0\\powershell.exe");
  if (!program) return {};
  // Setting the console output encoding to UTF-8 first makes the names arrive as UTF-8, one per
  // line, for lines_of to split.
  auto run = child_->run(*program,
                         {"-NoProfile", "-NonInteractive", "-Command",
                          "[Console]::OutputEncoding=[Text.Encoding]::UTF8; Get-CimInstance "
                          "Win32_VideoController | ForEach-Object { $_.Name }"},
                         std::chrono::seconds(60));
  // Only a run that never started gives an empty result; the exit code is not checked.
  if (!run.started) return {};
  return lines_of(run.out);
}

std::optional<DiskSpace> Win32Facts::system_drive() {
  // Falls back to C: when there is no shell or SystemDrive is unset; the appended backslash turns
  // the drive into a root directory.
  auto drive = shell_ ? shell_->env("SystemDrive") : std::nullopt;
  auto root = to_wide(drive.value_or("C:") + "\\");
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  if (!GetDiskFreeSpaceExW(root.c_str(), &available, &total, nullptr)) return std::nullopt;
  // available is the space open to the calling user, which can be less than the drive's total free
  // space.
  return DiskSpace{available.QuadPart, total.QuadPart};
}

void Win32Startup::open() {
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  // n is 0 on failure, and MAX_PATH or more when the directory path does not fit the buffer.
  if (n == 0 || n >= MAX_PATH) return;
  std::wstring taskmgr = std::wstring(system, n) + L"\\taskmgr.exe";
  ShellExecuteW(nullptr, L"open", taskmgr.c_str(), L"/0 /startup", nullptr, SW_SHOWNORMAL);
}

std::optional<std::vector<FolderEntry>> Win32Folders::list(const std::string& folder) {
  WIN32_FIND_DATAW data{};
  auto pattern = to_wide(folder + "\\*");
  // FindExInfoBasic skips the short 8.3 names, and FIND_FIRST_EX_LARGE_FETCH asks for larger
  // directory reads.
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<FolderEntry> out;
  do {
    std::wstring name = data.cFileName;
    // In a do-while, continue still runs the condition, so . and .. are dropped without ending the
    // loop; a folder holding only those two gives an empty list, not nullopt.
    if (name == L"." || name == L"..") continue;
    bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // dwReserved0 holds the reparse tag; symbolic links and junctions are name
    // surrogates and lead somewhere else.
    bool link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                IsReparseTagNameSurrogate(data.dwReserved0);
    out.push_back({from_wide(name), directory, link});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return out;
}

bool Win32Folders::is_directory(const std::string& path) {
  auto attributes = GetFileAttributesW(to_wide(path).c_str());
  // Any failure to read attributes, such as a missing path, counts as not a directory.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> Win32Folders::read_file(const std::string& path) {
  return read_text_file(path_from_utf8(path));
}

std::unique_ptr<FolderPort> make_folder_port() {
  // Each call returns a new Win32Folders owned by the caller.
  return std::make_unique<Win32Folders>();
}

}  // namespace trelk
