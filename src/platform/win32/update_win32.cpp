#include "platform/win32/update_win32.hpp"

#include <windows.h>
#include <shellapi.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include "platform/win32/wide_win32.hpp"
#include "platform/win32/win32_platform.hpp"
#include "platform/win32/winhttp_win32.hpp"
#include "shell/updater_archive.hpp"

// The release key, public: cmake -DTRELK_UPDATE_KEY=… builds it in.
#ifndef TRELK_UPDATE_KEY
#define TRELK_UPDATE_KEY ""
#endif

namespace trelk {

namespace {

constexpr const char* kSaveFailed = "Не удалось сохранить обновление";
constexpr const char* kStartFailed = "Не удалось запустить установщик обновления";
constexpr const char* kElevationRefused = "Установка обновления отменена";
constexpr auto kDownloadLimit = std::chrono::minutes(10);

Result<std::string> failed(const char* step) {
  return Result<std::string>::failure(message_of({step, GetLastError()}));
}

std::optional<std::uint64_t> content_length(HINTERNET request) {
  DWORD length = 0;
  DWORD size = sizeof(length);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &length, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  return length;
}

bool write_all(HANDLE file, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    DWORD put = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &put, nullptr) || put == 0) return false;
    done += put;
  }
  return true;
}

bool reads_back_as(HANDLE file, const std::string& bytes) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || static_cast<std::uint64_t>(size.QuadPart) != bytes.size()) {
    return false;
  }
  std::string buffer(1u << 16, '\0');
  std::size_t at = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      return false;
    }
    if (got == 0) return at == bytes.size();
    if (at + got > bytes.size() || bytes.compare(at, got, buffer, 0, got) != 0) return false;
    at += got;
  }
}

std::wstring temp_folder() {
  wchar_t buffer[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) return {};
  return std::wstring(buffer, n);
}

// An installer still running keeps its folder; the next update removes it.
void remove_old_update_folders(const std::wstring& temp) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((temp + L"trelk-update-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    const std::wstring folder = temp + found.cFileName;
    DeleteFileW((folder + L"\\" + kInstallerName).c_str());
    RemoveDirectoryW(folder.c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

}  // namespace

Result<std::string> win32_download(const std::string& url, const Progress& progress) {
  using R = Result<std::string>;
  const std::wstring wide = to_wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), 0, 0, &parts)) return failed("WinHttpCrackUrl");
  if (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP) {
    return R::failure("only http and https downloads");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  ScopedInternet session(WinHttpOpen(to_wide("trelk/" TRELK_VERSION).c_str(),
                                     WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failed("WinHttpOpen");
  ScopedInternet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return failed("WinHttpConnect");
  ScopedInternet request(
      WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES,
                         parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return failed("WinHttpOpenRequest");
  // Per step: a stalled server fails in a minute, a slow but moving one has the
  // whole limit. WinHTTP follows redirects, never from https down to http.
  WinHttpSetTimeouts(request.get(), 10'000, 10'000, 30'000, 60'000);
  if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                          0, 0, 0)) {
    return failed("WinHttpSendRequest");
  }
  if (!WinHttpReceiveResponse(request.get(), nullptr)) return failed("WinHttpReceiveResponse");
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failed("WinHttpQueryHeaders");
  }
  if (status != 200) return R::failure("HTTP " + std::to_string(status));
  const auto total = content_length(request.get());
  if (total && *total > kMaxUpdateDownload) return R::failure("download is too large");

  const auto deadline = std::chrono::steady_clock::now() + kDownloadLimit;
  std::string body;
  std::string buffer(1u << 16, '\0');
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      return R::failure(with_code("time-out", ERROR_WINHTTP_TIMEOUT));
    }
    DWORD got = 0;
    if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
      return failed("WinHttpReadData");
    }
    if (got == 0) break;
    if (body.size() + got > kMaxUpdateDownload) return R::failure("download is too large");
    body.append(buffer, 0, got);
    if (progress) progress(body.size(), total);
  }
  if (total && body.size() != *total) return R::failure("download ended early");
  return body;
}

std::string start_update_installer(const std::string& bytes) {
  const std::wstring temp = temp_folder();
  if (temp.empty()) return with_code(kSaveFailed, GetLastError());
  remove_old_update_folders(temp);
  static std::atomic<unsigned> serial{0};
  const std::wstring folder = temp + L"trelk-update-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(++serial);
  if (!CreateDirectoryW(folder.c_str(), nullptr)) return with_code(kSaveFailed, GetLastError());
  const std::wstring file = folder + L"\\" + kInstallerName;
  {
    ScopedHandle out(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid() || !write_all(out.get(), bytes)) {
      return with_code(kSaveFailed, GetLastError());
    }
  }
  // Reopened for reading only (the loader will not start a file someone may
  // write), and from here on no one can change or replace it.
  ScopedHandle held(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held.valid()) return with_code(kSaveFailed, GetLastError());
  if (!reads_back_as(held.get(), bytes)) return kUpdateArchiveDamaged;

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = kInstallerArguments;
  info.lpDirectory = folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) {
    const DWORD error = GetLastError();
    if (error == ERROR_CANCELLED) return kElevationRefused;
    return with_code(kStartFailed, error);
  }
  if (info.hProcess) CloseHandle(info.hProcess);
  return {};
}

std::shared_ptr<Updater> make_win32_updater(std::function<void()> started) {
  Win32Shell shell;
  UpdaterConfig config;
  config.endpoint = shell.env("TRELK_UPDATE_URL").value_or(kUpdateManifestUrl);
  config.public_key = shell.env("TRELK_UPDATE_KEY").value_or(TRELK_UPDATE_KEY);
  config.current_version = TRELK_VERSION;
  config.platform = kWindowsUpdatePlatform;
  if (config.public_key.empty()) return nullptr;
  return std::make_shared<Updater>(std::move(config), win32_download,
                                   [started = std::move(started)](const std::string& bytes) {
                                     auto failed = start_update_installer(bytes);
                                     if (failed.empty() && started) started();
                                     return failed;
                                   });
}

}  // namespace trelk
