/*
 * Runs the desktop application on Windows. One host object claims a single-instance mutex, starts
 * COM and the WebView2 environment, and creates a frameless main window and a click-through
 * overlay. Each window has a web view whose pages are served from embedded assets and that talks
 * to the shell through web messages. Everything runs on one message loop: work from elsewhere
 * enters a mutex-guarded task queue that wakes a message-only window, which also receives hotkeys
 * and instance messages. Crashed or hung pages are reloaded, and a browser exit recreates the
 * environment within a rate limit. Call start before run; teardown runs from the destructor.
 */
#include "platform/win32/desktop_win32.hpp"

#include <windows.h>
#include <shellapi.h>
#include <shellscalingapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "app/app.hpp"
#include "core/error.hpp"
#include "platform/win32/update_win32.hpp"
#include "platform/win32/webview2_win32.hpp"
#include "platform/win32/wide_win32.hpp"
#include "shell/assets.hpp"
#include "shell/desktop_host.hpp"
#include "shell/desktop_shell.hpp"
#include "shell/webview2_bridge.hpp"

namespace trelk {

// The path is quoted so spaces in it survive, and the added flag makes the copy started at sign-in
// start minimised.
std::wstring autostart_command(const std::wstring& executable) {
  return L"\"" + executable + L"\" --minimized";
}

// Writes or removes the current user's Run value under `key`. Returns an empty string on success,
// otherwise an error text carrying the registry status code.
std::string set_autostart_value(const wchar_t* key, const std::wstring& executable, bool enable) {
  LSTATUS status;
  if (enable) {
    const std::wstring value = autostart_command(executable);
    // The byte count includes the terminating null that REG_SZ data carries: a 10-character
    // command gives (10 + 1) * 2 = 22 bytes.
    status = RegSetKeyValueW(HKEY_CURRENT_USER, key, kRunValue, REG_SZ, value.c_str(),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  } else {
    status = RegDeleteKeyValueW(HKEY_CURRENT_USER, key, kRunValue);
    // Disabling when the value is already absent counts as success, so turning autostart off twice
    // is not an error.
    if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
  }
  if (status == ERROR_SUCCESS) return {};
  return with_code("Не удалось изменить автозапуск", static_cast<std::uint32_t>(status));
}

// Reports only whether a string value exists; it is not compared with the current executable path.
bool autostart_value_present(const wchar_t* key) {
  return RegGetValueW(HKEY_CURRENT_USER, key, kRunValue, RRF_RT_REG_SZ, nullptr, nullptr,
                      nullptr) == ERROR_SUCCESS;
}

// Converts to UTF-16 and shortens the text to what the notification icon's tip field can hold.
std::wstring tray_tooltip(const std::string& text) {
  std::wstring wide = to_wide(text);
  constexpr std::size_t kMax = 127;  // szTip holds 128 units with the terminator
  if (wide.size() <= kMax) return wide;
  std::size_t cut = kMax;
  // A surrogate pair is never split: if the last kept unit is a high surrogate it is dropped too,
  // leaving 126 units.
  if (IS_HIGH_SURROGATE(wide[cut - 1])) --cut;
  return wide.substr(0, cut);
}

// Quotes each argument and escapes it by the usual Windows argument rules, so the child's parser
// splits the line back into the same arguments. Trace for a\"b: 'a' is copied, the backslash is
// held, and the quote then gets 1*2+1 = 3 backslashes, giving "a\\\"b". A trailing backslash, as
// in C:\dir\, is doubled before the closing quote, giving "C:\dir\\". An empty argument becomes
// "".
std::wstring command_line(const std::vector<std::wstring>& args) {
  std::wstring out;
  for (const auto& arg : args) {
    if (!out.empty()) out += L' ';
    out += L'"';
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
      if (c == L'\\') {
        ++slashes;
        // A backslash is held back until the next character shows whether a quote follows it; only
        // then is its count known.
        continue;
      }
      // Backslashes before a quote are doubled, and the quote escaped.
      out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
      slashes = 0;
      out += c;
    }
    out.append(slashes * 2, L'\\');  // before the closing quote
    out += L'"';
  }
  return out;
}

namespace {

using namespace wv2;

// Matches the opaque colour attach_view gives the main view, so the brush painted before the page
// draws looks the same.
constexpr COLORREF kBackground = RGB(10, 10, 10);
constexpr int kResizeStrip = 5;  // logical pixels of the frameless window's edge
// The runtime reports a hung page every few seconds until it answers again. A
// reload costs the page its state (a fresh page ends the boost's tunnel), so only
// a page that stays hung is loaded again: this many reports, each within the gap
// of the one before.
constexpr int kUnresponsiveReports = 3;
// In GetTickCount64 milliseconds: three reports, each less than 30 s after the one before, trigger
// the reload on the third.
constexpr ULONGLONG kUnresponsiveGapMs = 30'000;
// A browser that keeps dying is not started again forever: at most this many
// restarts within the window.
constexpr std::size_t kBrowserRestarts = 3;
// Ten minutes; restart_webview drops older entries from restarts_ before it counts them.
constexpr ULONGLONG kBrowserRestartWindowMs = 10 * 60'000;

// Returns the full path of this executable, or an empty string on failure. GetModuleFileNameW
// returns the buffer size when it truncates, so n < size means the path is complete. The buffer
// doubles from 260 units up to 33280, after which a still-truncated result gives up.
std::wstring module_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// The webview's profile lives with the user, not beside the executable (Program
// Files is read-only): %LOCALAPPDATA%\app.trelk.client.
std::wstring user_data_folder() {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, MAX_PATH);
  std::wstring base;
  // On success n is the length without the terminator; n >= MAX_PATH means the value did not fit,
  // and the shell's folder lookup is used instead.
  if (n > 0 && n < MAX_PATH) {
    base.assign(buffer, n);
  } else if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, buffer))) {
    base = buffer;
  }
  // With neither source an empty path is returned; the callers then pass null and let the runtime
  // choose its own folder.
  if (base.empty()) return {};
  return base + L"\\app.trelk.client";
}

// Uses the two-call pattern: the first call returns the size including the terminator, and the
// second returns the length without it, so the resize drops the trailing null. A variable that is
// not set gives nullopt.
std::optional<std::string> env_value(const char* name) {
  const std::wstring wname = to_wide(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return from_wide(value);
}

// Takes a string the runtime allocated.
std::string take(LPWSTR text) {
  // Converts and then frees with CoTaskMemFree, so each runtime string must go through here
  // exactly once. Null gives an empty string.
  if (!text) return {};
  std::string out = from_wide(text);
  CoTaskMemFree(text);
  return out;
}

// A GUI program has standard error only when the caller redirected it; without
// one the line goes nowhere.
void diagnostic_line(const std::string& text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (!err || err == INVALID_HANDLE_VALUE || GetFileType(err) == FILE_TYPE_UNKNOWN) return;
  const std::string line = "trelk: " + text + "\n";
  DWORD written = 0;
  // Best effort: a failed or short write is ignored.
  WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// Prefix for diagnostic lines about one window's page; the trailing space lets the caller append a
// verb phrase.
std::string page_of(const std::string& label) {
  return "the page of window \"" + label + "\" ";
}

// Prints the HRESULT as unsigned decimal; E_ABORT, for example, shows as "(code 2147500036)".
std::string code_of(HRESULT hr) {
  return " (code " + std::to_string(static_cast<std::uint32_t>(hr)) + ")";
}

UINT dpi_of(HWND hwnd) {
  const UINT dpi = hwnd ? GetDpiForWindow(hwnd) : 0;
  // A null window or a zero result falls back to 96 dpi, the 100% scale.
  return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}

int scaled(int logical, UINT dpi) {
  // MulDiv rounds to the nearest value: at 144 dpi, 5 logical pixels become 7.5, shown as 8.
  return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

// The physical key under B and G on a US layout, whatever the layout maps there.
UINT physical_key(UINT scan_code, UINT fallback) {
  const UINT vk = MapVirtualKeyW(scan_code, MAPVK_VSC_TO_VK);
  // Zero means the scan code maps to no key in the current layout; the US letter is then used.
  return vk ? vk : fallback;
}

// Every Poster holds this only through a weak pointer, so a poster kept after the host is gone
// does nothing. The mutex guards both fields, because tasks may be posted from other threads than
// the loop's.
struct TaskQueue {
  std::mutex mutex;
  std::deque<Task> tasks;
  HWND target = nullptr;  // null once the host is gone: tasks are then dropped
};

// Owns all native state: windows, web views, the environment, tray, hotkeys and the instance
// mutex. All of it is used on the thread that called start; only the callables from poster() reach
// in from outside.
class Win32WindowHost final : public WindowHost {
 public:
  explicit Win32WindowHost(App& app) : app_(app) {}
  ~Win32WindowHost() override { teardown(); }
  Win32WindowHost(const Win32WindowHost&) = delete;
  Win32WindowHost& operator=(const Win32WindowHost&) = delete;

  DesktopStart start(const std::vector<std::string>& args);
  int run();

  // WindowHost
  Poster poster() override;
  std::vector<std::string> windows() override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void minimize(std::string_view label) override;
  void unminimize(std::string_view label) override;
  void focus(std::string_view label) override;
  void toggle_maximize(std::string_view label) override;
  void start_drag(std::string_view label) override;
  void destroy(std::string_view label) override;
  std::optional<WorkArea> work_area(std::string_view label) override;
  std::optional<WindowSize> outer_size(std::string_view label) override;
  std::string move(std::string_view label, WindowPoint to) override;
  void set_always_on_top(std::string_view label) override;
  void set_click_through(std::string_view label) override;
  void run_script(std::string_view label, const std::string& script) override;
  void set_tray_tooltip(const std::string& text) override;
  void quit(int code) override;

 private:
  // One top-level window and its web view. controller and view hold references taken in
  // attach_view and dropped by close_view, or dropped later from the queue after a browser exit.
  // Both are null while no view exists.
  struct Win {
    std::string label;
    HWND hwnd = nullptr;
    ICoreWebView2Controller* controller = nullptr;
    ICoreWebView2* view = nullptr;
    bool transparent = false;
    // Path of the page under the app origin. It is kept so a recreated view can load the same page
    // again; it points at a string literal.
    const wchar_t* page = nullptr;
    // Bumped whenever a new page replaces the old one: answers to the old page's
    // calls must not reach the new page, whose call ids start again at 1.
    unsigned page_serial = 0;
    unsigned env_serial = 0;  // the environment the view was made in
    bool creating = false;    // a controller is on its way
    int unresponsive = 0;     // hung-page reports in a row
    // Tick of the last hung-page report, used to decide whether the next report continues the
    // series.
    ULONGLONG unresponsive_at = 0;
  };

  bool claim_instance();
  bool register_classes();
  HWND create_frame(const std::string& label, bool overlay);
  void create_view(Win& win, bool transparent, const wchar_t* page, HRESULT* failed);
  void attach_view(Win& win, ICoreWebView2Controller* controller, bool transparent,
                   const wchar_t* page);
  void fit_view(Win& win);
  void close_view(Win& win);
  void on_process_failed(const std::string& label, ICoreWebView2* sender, ProcessFailedKind kind);
  void reload(Win& win);
  void after_browser_exit(const std::string& label, unsigned made_in);
  void restart_webview();
  bool create_tray();
  void add_tray_icon();
  void show_tray_menu();
  void register_hotkeys();
  void run_tasks();
  void pump_until(const bool& done);
  Win* find(std::string_view label);
  HWND hwnd_of(std::string_view label);
  void forget(HWND hwnd);
  void relaunch_now();

  static LRESULT CALLBACK frame_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK desktop_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK tray_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT on_frame(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void teardown();

  App& app_;
  std::vector<std::string> args_;
  HANDLE instance_ = nullptr;
  bool com_ = false;
  Loader loader_;
  ICoreWebView2Environment* env_ = nullptr;
  // Bumped each time the environment is given up for a restart. Environment callbacks and
  // after_browser_exit compare against it to recognise results and views from an older browser.
  unsigned env_serial_ = 0;
  bool restarting_ = false;          // a new environment is on its way
  std::vector<ULONGLONG> restarts_;  // when the browser was started again
  std::unique_ptr<DesktopShell> shell_;
  // Keyed by label, with a transparent comparator so lookups by string_view need no temporary
  // string.
  std::map<std::string, std::unique_ptr<Win>, std::less<>> windows_;
  HWND desktop_ = nullptr;
  HWND tray_window_ = nullptr;
  HICON icon_ = nullptr;
  bool tray_added_ = false;
  // Message id of "TaskbarCreated", or 0 until create_tray registers it.
  UINT taskbar_created_ = 0;
  std::wstring tooltip_ = L"trelk";
  // Only the hotkeys that were actually registered, so teardown unregisters no others.
  std::vector<int> hotkeys_;
  std::shared_ptr<TaskQueue> queue_ = std::make_shared<TaskQueue>();
  bool quitting_ = false;
  int exit_code_ = 0;
  // Set by the shell's relaunch facility; run starts a new copy after the loop ends.
  bool relaunch_ = false;
};

Win32WindowHost* host_of(HWND hwnd) {
  // The pointer stored by guarded on WM_NCCREATE; zero for messages that arrive before it.
  return reinterpret_cast<Win32WindowHost*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// Every window procedure stores its host at creation and never lets an exception
// out into the system's dispatch.
template <typename F>
LRESULT guarded(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, F body) {
  // The system sends WM_GETMINMAXINFO before WM_NCCREATE, so that first message finds no host and
  // gets only default handling.
  if (msg == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* host = host_of(hwnd);
  if (!host) return DefWindowProcW(hwnd, msg, wp, lp);
  try {
    return body(host);
  } catch (...) {
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Returns true when this process is the first copy; the mutex then stays held for its lifetime.
// Otherwise it polls every 50 ms, for up to 5 seconds, for the first copy's message-only window.
// If found, it asks that window to come forward, and in every case it returns false.
bool Win32WindowHost::claim_instance() {
  // CreateMutexW returns a handle even when the mutex already exists, and the last error is the
  // only sign of that, so any earlier value is cleared first.
  SetLastError(ERROR_SUCCESS);
  instance_ = CreateMutexW(nullptr, FALSE, kInstanceMutex);
  if (instance_ && GetLastError() != ERROR_ALREADY_EXISTS) return true;
  // The first copy may still be starting: give it a moment to open its window.
  const ULONGLONG end = GetTickCount64() + 5000;
  for (;;) {
    HWND first = FindWindowExW(HWND_MESSAGE, nullptr, kDesktopClass, nullptr);
    if (first) {
      DWORD pid = 0;
      GetWindowThreadProcessId(first, &pid);
      // Passes the foreground right to the first copy, so its bring-forward can take the
      // foreground instead of being refused.
      AllowSetForegroundWindow(pid);
      PostMessageW(first, kBringForwardMessage, 0, 0);
      break;
    }
    if (GetTickCount64() > end) break;
    Sleep(50);
  }
  // Closes only this process's handle; the first copy's handle keeps the mutex alive.
  if (instance_) CloseHandle(instance_);
  instance_ = nullptr;
  return false;
}

// Registers three classes: frames for the visible windows, the message-only desktop window, and
// the hidden window that owns the tray icon. The `&&` chain stops at the first failure, and a
// class already registered in this module fails. start loads icon_ before this, so the frames
// carry the app icon.
bool Win32WindowHost::register_classes() {
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW frame{};
  frame.cbSize = sizeof frame;
  frame.lpfnWndProc = frame_proc;
  frame.hInstance = module;
  frame.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  frame.hbrBackground = CreateSolidBrush(kBackground);
  frame.lpszClassName = kFrameClass;
  frame.hIcon = icon_;
  frame.hIconSm = icon_;
  WNDCLASSEXW desktop{};
  desktop.cbSize = sizeof desktop;
  desktop.lpfnWndProc = desktop_proc;
  desktop.hInstance = module;
  desktop.lpszClassName = kDesktopClass;
  // The tray class copies the desktop class's settings and changes only the procedure and the
  // name.
  WNDCLASSEXW tray = desktop;
  tray.lpfnWndProc = tray_proc;
  tray.lpszClassName = kTrayClass;
  return RegisterClassExW(&frame) && RegisterClassExW(&desktop) && RegisterClassExW(&tray);
}

// The order of steps matters. The instance check comes before anything visible, and COM before the
// loader and the environment. The classes come before any window, and the queue's target before
// any task can be delivered. The environment comes before any view, and the main view before the
// set-up steps.
DesktopStart Win32WindowHost::start(const std::vector<std::string>& args) {
  args_ = args;
  const auto flags = read_desktop_flags(args);
  if (!claim_instance()) return DesktopStart::OtherCopyActivated;
  // Single-threaded apartment: WebView2 calls back on this thread only.
  com_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  if (auto failed = load_loader(loader_); !failed.empty()) {
    report_start_failure(failed);
    return DesktopStart::Failed;
  }
  // LR_SHARED hands the icon's lifetime to the system, so it is never destroyed here. A missing
  // resource leaves it null, and create_tray then returns false.
  icon_ =
      static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kTrayIconResource),
                                    IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
  if (!register_classes()) {
    report_start_failure(start_failed_text(HRESULT_FROM_WIN32(GetLastError())));
    return DesktopStart::Failed;
  }
  // Message-only (HWND_MESSAGE): never shown, and found by a second copy's claim_instance through
  // FindWindowExW.
  desktop_ = CreateWindowExW(0, kDesktopClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             GetModuleHandleW(nullptr), this);
  {
    std::lock_guard lock(queue_->mutex);
    // From here on, tasks handed to poster() wake this window.
    queue_->target = desktop_;
  }

  ShellFacilities facilities;
  facilities.set_autostart = [](bool on) {
    return set_autostart_value(kRunKey, module_path(), on);
  };
  facilities.autostart_enabled = [] { return autostart_value_present(kRunKey); };
  // After an update the installer starts the new copy itself, once it has
  // replaced the files this one still holds.
  auto installer_started = std::make_shared<std::atomic<bool>>(false);
  // installer_started is shared between the updater's callback and this facility. relaunch_ is set
  // only when the installer has not said it will start the new copy itself, so two copies are not
  // started.
  facilities.relaunch = [this, installer_started] {
    relaunch_ = !installer_started->load();
    return std::string();
  };
  facilities.open_url = [this](const std::string& url) {
    app_.platform.shell->open_url(url);
    return std::string();
  };
  facilities.trace_file = env_value("TRELK_TRACE_FILE").value_or("");
  facilities.updater = make_win32_updater([installer_started] { installer_started->store(true); });
  shell_ = std::make_unique<DesktopShell>(app_, *this, std::move(facilities));
  DesktopShell* shell = shell_.get();
  // request_exit does not quit inline; it hands the quit to the shell's post, which runs it later.
  app_.request_exit = [shell](int code) { shell->post([shell, code] { shell->quit(code); }); };

  bool env_done = false;
  HRESULT env_result = S_OK;
  const std::wstring data = user_data_folder();
  // Creation is asynchronous. The callback captures env_done and env_result by reference, which
  // stay valid because pump_until below runs the loop inside this frame until the callback has
  // fired.
  HRESULT hr = loader_.create_environment(nullptr, data.empty() ? nullptr : data.c_str(), nullptr,
                                          Callback<HRESULT, ICoreWebView2Environment*>::make(
                                              kIidEnvironmentCompleted,
                                              [&](HRESULT result, ICoreWebView2Environment* env) {
                                                env_result = result;
                                                if (SUCCEEDED(result) && env) {
                                                  // The environment passed to the callback is only
                                                  // borrowed for the call; env_ takes its own
                                                  // reference, released in teardown or
                                                  // restart_webview.
                                                  env->lpVtbl->AddRef(env);
                                                  env_ = env;
                                                } else if (SUCCEEDED(result)) {
                                                  env_result = E_POINTER;
                                                }
                                                env_done = true;
                                                return S_OK;
                                              })
                                              .get());
  if (FAILED(hr)) {
    report_start_failure(start_failed_text(hr));
    return DesktopStart::Failed;
  }
  pump_until(env_done);
  // pump_until also returns when the loop gets WM_QUIT or an error; the callback then never ran,
  // which is reported as E_ABORT.
  if (!env_done) env_result = E_ABORT;
  if (FAILED(env_result)) {
    report_start_failure(start_failed_text(env_result));
    return DesktopStart::Failed;
  }

  // create_frame adds the Win entry, so find(kMainWindow) is non-null whenever main is.
  HWND main = create_frame(kMainWindow, false);
  HRESULT main_failed = S_OK;
  // Passing main_failed makes create_view wait for the controller, since set-up needs the main
  // view.
  if (main) create_view(*find(kMainWindow), false, L"index.html", &main_failed);
  if (!main || FAILED(main_failed)) {
    report_start_failure(start_failed_text(main ? main_failed : E_FAIL));
    return DesktopStart::Failed;
  }

  DesktopSetupSteps steps;
  steps.register_hotkeys = [this] { register_hotkeys(); };
  steps.create_tray = [this] { return create_tray(); };
  // The overlay's view is not waited for; a failure there only writes a diagnostic line, and start
  // still succeeds.
  steps.create_overlay = [this] {
    if (create_frame(kOverlayWindow, true)) {
      create_view(*find(kOverlayWindow), true, L"overlay.html", nullptr);
    }
  };
  if (!run_desktop_setup(app_, *shell_, *this, flags, steps)) {
    report_start_failure("window icon");
    return DesktopStart::Failed;
  }
  return DesktopStart::Running;
}

// Runs the message loop until `done` turns true, set by a callback that this loop dispatches. It
// also returns when GetMessageW returns 0 for WM_QUIT or -1 for an error.
void Win32WindowHost::pump_until(const bool& done) {
  MSG msg;
  while (!done && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

int Win32WindowHost::run() {
  MSG msg;
  // quit sets quitting_, so the loop ends right after the message that called it, before the
  // posted WM_QUIT is retrieved.
  while (!quitting_ && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Let go of the instance before the shutdown steps, so a copy started now (the
  // elevated relaunch, "relaunch") becomes the first one instead of waking this one.
  if (instance_) CloseHandle(instance_);
  instance_ = nullptr;
  // Runs after the mutex is released; teardown comes later, from the destructor.
  if (relaunch_) relaunch_now();
  return exit_code_;
}

// Starts a new copy of the same executable with the arguments relaunch_arguments picks from the
// original ones. A failure is ignored, and the handles are closed at once because the child is
// never waited for.
void Win32WindowHost::relaunch_now() {
  std::vector<std::wstring> argv = {module_path()};
  for (const auto& a : relaunch_arguments(args_)) argv.push_back(to_wide(a));
  std::wstring line = command_line(argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command-line buffer, so it gets the string's mutable data
  // rather than a literal.
  if (CreateProcessW(argv[0].c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

// Adds the Win entry for `label` and creates its window. The overlay stays hidden; the main window
// is centred and shown. On failure the entry is removed again, so windows_ holds only windows that
// exist.
HWND Win32WindowHost::create_frame(const std::string& label, bool overlay) {
  auto win = std::make_unique<Win>();
  win->label = label;
  Win* raw = win.get();
  windows_[label] = std::move(win);
  HWND hwnd;
  if (overlay) {
    // Tool window (no taskbar button), always on top, never activated, and without a redirection
    // bitmap, so the transparent view composes directly over what lies behind.
    hwnd = CreateWindowExW(
        WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE | WS_EX_NOREDIRECTIONBITMAP,
        kFrameClass, L"trelk overlay", WS_POPUP, 0, 0, 280, 48, nullptr, nullptr,
        GetModuleHandleW(nullptr), this);
    if (hwnd) {
      const UINT dpi = dpi_of(hwnd);
      // Created at 280×48 and resized once its DPI is known: at 144 dpi it becomes 420×72.
      SetWindowPos(hwnd, nullptr, 0, 0, scaled(280, dpi), scaled(48, dpi),
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
  } else {
    // A normal overlapped window whose frame is all client area (WM_NCCALCSIZE):
    // the page draws the title bar, and the system still snaps, minimises and
    // animates it like any window.
    hwnd =
        CreateWindowExW(0, kFrameClass, L"trelk", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                        1280, 800, nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (hwnd) {
      const UINT dpi = dpi_of(hwnd);
      const int w = scaled(1280, dpi);
      const int h = scaled(800, dpi);
      MONITORINFO mi{sizeof mi};
      GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &mi);
      const RECT& a = mi.rcWork;
      // Centres on the work area of the window's monitor: a 1920×1040 work area with a 1280×800
      // window puts the corner at (320, 120). SWP_FRAMECHANGED makes the system ask WM_NCCALCSIZE
      // again.
      SetWindowPos(hwnd, nullptr, a.left + (a.right - a.left - w) / 2,
                   a.top + (a.bottom - a.top - h) / 2, w, h, SWP_NOZORDER | SWP_FRAMECHANGED);
      ShowWindow(hwnd, SW_SHOW);
    }
  }
  if (!hwnd) {
    windows_.erase(label);
    return nullptr;
  }
  raw->hwnd = hwnd;
  return hwnd;
}

// Creates the view of `win`. When `failed` is given, waits for the controller
// (the main window must have its view before set-up) and reports a failure there.
void Win32WindowHost::create_view(Win& win, bool transparent, const wchar_t* page,
                                  HRESULT* failed) {
  // done and result are shared because the callback can fire after this call has returned, when
  // nobody waits for it.
  auto done = std::make_shared<bool>(false);
  auto result = std::make_shared<HRESULT>(S_OK);
  // The callback looks the window up again by label, since the Win may be forgotten before the
  // controller arrives.
  const std::string label = win.label;
  win.transparent = transparent;
  win.page = page;
  win.env_serial = env_serial_;
  // While true, after_browser_exit and the restart loop start no second controller for this
  // window.
  win.creating = true;
  HRESULT hr = env_->lpVtbl->CreateCoreWebView2Controller(
      env_, win.hwnd,
      Callback<HRESULT, ICoreWebView2Controller*>::make(
          kIidControllerCompleted,
          [this, label, transparent, page, done, result, waited = failed != nullptr](
              HRESULT hr, ICoreWebView2Controller* controller) {
            *done = true;
            *result = SUCCEEDED(hr) && !controller ? E_POINTER : hr;
            // Null when the window was destroyed meanwhile; the controller is then not attached.
            Win* w = find(label);
            if (w) w->creating = false;
            // The waiting caller reports its own failure; a view made later says so here.
            if (FAILED(*result) && !waited) {
              diagnostic_line(page_of(label) + "has no web view" + code_of(*result));
            }
            if (FAILED(*result) || !w) return S_OK;
            attach_view(*w, controller, transparent, page);
            return S_OK;
          })
          .get());
  if (FAILED(hr)) {
    win.creating = false;
    if (failed) *failed = hr;
    if (!failed) diagnostic_line(page_of(label) + "has no web view" + code_of(hr));
    return;
  }
  if (!failed) return;
  // Waits only when the caller asked to; if the loop ended before the callback fired, the result
  // is E_ABORT.
  pump_until(*done);
  *failed = *done ? *result : E_ABORT;
}

// Keeps its own reference to the controller, then wires the view's events, injects the scripts,
// sizes the view and loads the page. If the view cannot be obtained, the controller stays attached
// with view null; run_script and on_process_failed then do nothing for this window.
void Win32WindowHost::attach_view(Win& win, ICoreWebView2Controller* controller, bool transparent,
                                  const wchar_t* page) {
  controller->lpVtbl->AddRef(controller);
  win.controller = controller;
  ICoreWebView2* view = nullptr;
  if (FAILED(controller->lpVtbl->get_CoreWebView2(controller, &view)) || !view) return;
  win.view = view;

  // The window and the view share one background: opaque near-black for the main
  // window, fully transparent for the overlay's pill.
  void* second = nullptr;
  if (SUCCEEDED(controller->lpVtbl->QueryInterface(controller, kIidController2, &second)) &&
      second) {
    auto* c2 = static_cast<ICoreWebView2Controller*>(second);
    c2->lpVtbl->put_DefaultBackgroundColor(
        c2, transparent ? Color{0, 0, 0, 0} : Color{255, 10, 10, 10});
    c2->lpVtbl->Release(c2);
  }

  const std::string label = win.label;
  // One token serves every registration and none is removed one by one: the handlers go with the
  // view when it is closed.
  EventRegistrationToken token{};
  view->lpVtbl->add_WebMessageReceived(
      view,
      Callback<ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>::make(
          kIidWebMessageReceived,
          [this, label](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
            LPWSTR source = nullptr;
            LPWSTR json = nullptr;
            // Both strings are runtime-allocated, and take frees them.
            args->lpVtbl->get_Source(args, &source);
            args->lpVtbl->get_WebMessageAsJson(args, &json);
            const std::string from = take(source);
            const std::string text = take(json);
            Win* from_win = find(label);
            if (from_win) from_win->unresponsive = 0;  // a page that talks is not hung
            auto call = read_bridge_call(from, text);
            // Messages that read_bridge_call rejects, and those arriving after the shell or the
            // window is gone, are dropped without a reply.
            if (!call || !shell_ || !from_win) return S_OK;
            // Captured now, so a reply produced after a reload or a browser restart is dropped
            // instead of answering the new page's call with the same id.
            const unsigned serial = from_win->page_serial;
            shell_->handle_message(
                label, call->message,
                [this, label, sender, serial, id = call->id](CommandResult result) {
                  // A view closed or a page replaced meanwhile gets nothing.
                  Win* w = find(label);
                  if (!w || w->view != sender || w->page_serial != serial) {
                    return;
                  }
                  const std::wstring reply = to_wide(bridge_reply(id, result));
                  sender->lpVtbl->PostWebMessageAsJson(sender, reply.c_str());
                });
            return S_OK;
          })
          .get(),
      &token);
  // Only the embedded pages may load; links elsewhere go nowhere.
  view->lpVtbl->add_NavigationStarting(
      view,
      Callback<ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>::make(
          kIidNavigationStarting,
          [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            args->lpVtbl->get_Uri(args, &uri);
            if (!on_app_origin(take(uri))) args->lpVtbl->put_Cancel(args, TRUE);
            return S_OK;
          })
          .get(),
      &token);
  view->lpVtbl->add_NewWindowRequested(
      view,
      Callback<ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>::make(
          kIidNewWindowRequested,
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            // Marked handled without a new view being supplied, so window.open and target=_blank
            // links open nothing.
            args->lpVtbl->put_Handled(args, TRUE);
            return S_OK;
          })
          .get(),
      &token);
  view->lpVtbl->add_ProcessFailed(
      view,
      Callback<ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>::make(
          kIidProcessFailed,
          [this, label](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
            ProcessFailedKind kind = kUnknownProcessExited;
            // An event whose kind cannot be read is ignored.
            if (!args || FAILED(args->lpVtbl->get_ProcessFailedKind(args, &kind))) return S_OK;
            on_process_failed(label, sender, kind);
            return S_OK;
          })
          .get(),
      &token);
  // Every request under the app origin is intercepted and answered from the embedded assets, never
  // the network.
  const std::wstring filter = to_wide(std::string(kWebView2Origin) + "*");
  view->lpVtbl->AddWebResourceRequestedFilter(view, filter.c_str(), kWebResourceContextAll);
  view->lpVtbl->add_WebResourceRequested(
      view,
      Callback<ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>::make(
          kIidWebResourceRequested,
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            ICoreWebView2WebResourceRequest* request = nullptr;
            if (FAILED(args->lpVtbl->get_Request(args, &request)) || !request) return S_OK;
            LPWSTR uri = nullptr;
            request->lpVtbl->get_Uri(request, &uri);
            release(request);
            auto path = app_asset_path(take(uri));
            // While no environment exists, no response is set.
            if (!env_) return S_OK;  // the browser is being started again
            const Asset* asset = path ? find_asset(embedded_assets(), *path) : nullptr;
            ICoreWebView2WebResourceResponse* response = nullptr;
            if (asset) {
              // SHCreateMemStream copies the bytes into its own stream. The response takes its own
              // reference, so this one is released right after.
              IStream* stream = SHCreateMemStream(asset->data, static_cast<UINT>(asset->size));
              const std::wstring headers = L"Content-Type: " + to_wide(std::string(asset->mime));
              env_->lpVtbl->CreateWebResourceResponse(env_, stream, 200, L"OK", headers.c_str(),
                                                      &response);
              if (stream) stream->Release();
            } else {
              // A path that is not an app asset, or that names no embedded file, gets an empty
              // 404.
              env_->lpVtbl->CreateWebResourceResponse(env_, nullptr, 404, L"Not Found", L"",
                                                      &response);
            }
            if (response) {
              args->lpVtbl->put_Response(args, response);
              release(response);
            }
            return S_OK;
          })
          .get(),
      &token);

  // The page configuration and the bridge, in the app's top frame only.
  const std::string scripts =
      "if (window.top === window && location.origin === 'https://ui.trelk.example') {" +
      page_config_script(page_config(env_value, "windows")) + "}\n" +
      std::string(webview2_bridge_script());
  const std::wstring wide_scripts = to_wide(scripts);
  view->lpVtbl->AddScriptToExecuteOnDocumentCreated(
      view, wide_scripts.c_str(),
      Callback<HRESULT, LPCWSTR>::make(kIidAddScriptCompleted, [](HRESULT, LPCWSTR) {
        return S_OK;
      }).get());
  // The bounds are set before the view is made visible and navigated, so the page first lays out
  // at its final size.
  fit_view(win);
  controller->lpVtbl->put_IsVisible(controller, TRUE);
  const std::wstring url = to_wide(std::string(kWebView2Origin)) + page;
  view->lpVtbl->Navigate(view, url.c_str());
}

// Sets the view's bounds to the window's client area. For the main window that is not maximised,
// each side shrinks by the resize strip: at 96 dpi a 1280-pixel-wide client area gives a
// 1270-pixel view.
void Win32WindowHost::fit_view(Win& win) {
  if (!win.controller) return;
  RECT r;
  GetClientRect(win.hwnd, &r);
  // A thin strip around the main view stays the window's own, for resizing.
  if (win.label == kMainWindow && !IsZoomed(win.hwnd)) {
    const int strip = scaled(kResizeStrip, dpi_of(win.hwnd));
    InflateRect(&r, -strip, -strip);
    // A window smaller than two strips gets an empty rectangle instead of an inverted one.
    if (r.right < r.left) r.right = r.left;
    if (r.bottom < r.top) r.bottom = r.top;
  }
  win.controller->lpVtbl->put_Bounds(win.controller, r);
}

void Win32WindowHost::close_view(Win& win) {
  // Close first, while the references are still held; then both are released.
  if (win.controller) win.controller->lpVtbl->Close(win.controller);
  release(win.view);
  release(win.controller);
}

// Acts only when sender is still the window's current view, so late events from a replaced view do
// nothing.
void Win32WindowHost::on_process_failed(const std::string& label, ICoreWebView2* sender,
                                        ProcessFailedKind kind) {
  Win* w = find(label);
  if (!w || !w->view || w->view != sender) return;
  switch (kind) {
    case kRenderProcessExited:
      diagnostic_line(page_of(label) + "ended (crashed); loading it again");
      reload(*w);
      return;
    case kRenderProcessUnresponsive: {
      const ULONGLONG now = GetTickCount64();
      // Example: reports at 0 s, 10 s and 20 s count 1, 2, 3, and the third reloads. A report more
      // than 30 s after the last one starts again at 1. A web message from the page also resets
      // the count.
      if (w->unresponsive > 0 && now - w->unresponsive_at > kUnresponsiveGapMs) {
        w->unresponsive = 0;
      }
      ++w->unresponsive;
      w->unresponsive_at = now;
      if (w->unresponsive < kUnresponsiveReports) return;
      diagnostic_line(page_of(label) + "stopped responding; loading it again");
      reload(*w);
      return;
    }
    case kBrowserProcessExited: {
      // The runtime has closed the view already: from here on it is never called,
      // and it is let go of from the task queue, outside the runtime's own call.
      diagnostic_line(page_of(label) + "ended (the browser process exited); starting it again");
      ++w->page_serial;
      w->unresponsive = 0;
      // The fields are cleared now, so nothing calls the dead view again, while the references
      // themselves are dropped from the queue.
      ICoreWebView2* view = std::exchange(w->view, nullptr);
      ICoreWebView2Controller* controller = std::exchange(w->controller, nullptr);
      // made_in is the environment the dead view belonged to; after_browser_exit uses it to decide
      // between restarting and simply recreating.
      poster()([this, label, view, controller, made_in = w->env_serial]() mutable {
        release(view);
        release(controller);
        after_browser_exit(label, made_in);
      });
      return;
    }
    default:
      // Subframes, GPU, utility and plug-in processes: the runtime recovers them.
      return;
  }
}

// Bumping the serial drops replies still pending for the old page.
void Win32WindowHost::reload(Win& win) {
  ++win.page_serial;
  win.unresponsive = 0;
  win.view->lpVtbl->Reload(win.view);
}

// Each window whose view died runs this once. The first, whose view came from the current
// environment, restarts it. Later ones see restarting_ set, or a newer serial with env_ present,
// and then only recreate their own view. A null env_ (a refused or failed restart) tries a restart
// again, which counts toward the limit.
void Win32WindowHost::after_browser_exit(const std::string& label, unsigned made_in) {
  Win* w = find(label);
  // A new environment on its way makes this view too.
  if (!w || w->controller || w->creating || restarting_) return;
  if (made_in == env_serial_ || !env_) {
    restart_webview();
  } else {
    create_view(*w, w->transparent, w->page, nullptr);  // the browser is back already
  }
}

// Old entries are pruned before counting. Example: restarts at 0, 2 and 5 minutes make an exit at
// 8 minutes be refused, while one at 11 minutes finds the first entry pruned and proceeds. The
// serial is bumped even when refused, so results still pending from an earlier attempt are
// ignored.
void Win32WindowHost::restart_webview() {
  const ULONGLONG now = GetTickCount64();
  std::erase_if(restarts_, [now](ULONGLONG at) { return now - at > kBrowserRestartWindowMs; });
  release(env_);  // bound to the browser that ended
  ++env_serial_;
  if (restarts_.size() >= kBrowserRestarts) {
    diagnostic_line("the browser process keeps ending; the windows stay empty");
    return;
  }
  restarts_.push_back(now);
  restarting_ = true;
  const unsigned serial = env_serial_;
  const std::wstring data = user_data_folder();
  const HRESULT hr = loader_.create_environment(
      nullptr, data.empty() ? nullptr : data.c_str(), nullptr,
      Callback<HRESULT, ICoreWebView2Environment*>::make(
          kIidEnvironmentCompleted,
          [this, serial](HRESULT result, ICoreWebView2Environment* env) {
            // A result from an earlier attempt, or one arriving during shutdown, is ignored.
            if (serial != env_serial_ || quitting_) return S_OK;
            restarting_ = false;
            if (FAILED(result) || !env) {
              diagnostic_line("the web view could not be started again" +
                              code_of(FAILED(result) ? result : E_POINTER));
              return S_OK;
            }
            env->lpVtbl->AddRef(env);
            env_ = env;
            // Every window that has neither a controller nor one on its way gets a new view in the
            // new environment.
            for (auto& [label, w] : windows_) {
              if (!w->controller && !w->creating) create_view(*w, w->transparent, w->page, nullptr);
            }
            return S_OK;
          })
          .get());
  // On a synchronous failure restarting_ is cleared, so a later browser exit can try again.
  if (FAILED(hr)) {
    restarting_ = false;
    diagnostic_line("the web view could not be started again" + code_of(hr));
  }
}

// Returns false only when there is no icon; a missing tray window makes add_tray_icon do nothing.
bool Win32WindowHost::create_tray() {
  if (!icon_) return false;
  tray_window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kTrayClass, L"trelk", WS_POPUP, 0, 0, 0, 0,
                                 nullptr, nullptr, GetModuleHandleW(nullptr), this);
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // Without a notification area yet (the shell still starting), the icon comes
  // with "TaskbarCreated".
  add_tray_icon();
  return true;
}

void Win32WindowHost::add_tray_icon() {
  if (!tray_window_) return;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = tray_window_;
  // The single icon is identified by window and uID 1 in every add, modify and delete.
  nid.uID = 1;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = kTrayMessage;
  nid.hIcon = icon_;
  // At most 127 units are copied, and the zeroed struct supplies the terminator; tray_tooltip has
  // already cut the text to fit.
  wcsncpy(nid.szTip, tooltip_.c_str(), ARRAYSIZE(nid.szTip) - 1);
  // Fails while the notification area does not exist yet; tray_proc then adds the icon on
  // "TaskbarCreated".
  tray_added_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
}

// Builds the menu from tray_menu(); items with an empty id become separators and the rest get
// command id kTrayCommandBase plus their index. TPM_RETURNCMD returns the choice instead of
// sending it, and it is then posted as WM_COMMAND, so tray_proc handles it after the menu has
// closed.
void Win32WindowHost::show_tray_menu() {
  HMENU menu = CreatePopupMenu();
  if (!menu) return;
  const auto& items = tray_menu();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].id.empty()) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      AppendMenuW(menu, MF_STRING, kTrayCommandBase + i, to_wide(items[i].text).c_str());
    }
  }
  POINT at;
  GetCursorPos(&at);
  // The menu closes on a click elsewhere only while its owner is in front.
  SetForegroundWindow(tray_window_);
  const UINT chosen = static_cast<UINT>(TrackPopupMenu(
      menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY, at.x, at.y, 0, tray_window_, nullptr));
  DestroyMenu(menu);
  if (chosen) PostMessageW(tray_window_, WM_COMMAND, chosen, 0);
}

// Registered on the desktop window, so WM_HOTKEY arrives in desktop_proc with the id in wParam.
// MOD_NOREPEAT makes holding the keys produce a single message.
void Win32WindowHost::register_hotkeys() {
  // A combination another program holds is skipped; the other key still works.
  const struct {
    int id;
    UINT key;
  } keys[] = {{kHotkeyAltB, physical_key(0x30, 'B')}, {kHotkeyAltG, physical_key(0x22, 'G')}};
  for (const auto& k : keys) {
    if (RegisterHotKey(desktop_, k.id, MOD_ALT | MOD_NOREPEAT, k.key)) hotkeys_.push_back(k.id);
  }
}

// The returned callable locks the weak pointer, appends under the mutex and posts one wake-up
// message per task. After teardown it drops tasks. run_tasks drains the whole queue, so extra
// wake-ups find it empty.
Poster Win32WindowHost::poster() {
  std::weak_ptr<TaskQueue> weak = queue_;
  return [weak](Task task) {
    auto queue = weak.lock();
    if (!queue) return;
    std::lock_guard lock(queue->mutex);
    if (!queue->target) return;
    queue->tasks.push_back(std::move(task));
    PostMessageW(queue->target, kRunTasksMessage, 0, 0);
  };
}

// Pops one task at a time and runs it with the lock released, so a task can post further tasks;
// those run in the same pass. An exception from a task is swallowed, and the remaining tasks still
// run.
void Win32WindowHost::run_tasks() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(queue_->mutex);
      if (queue_->tasks.empty()) return;
      task = std::move(queue_->tasks.front());
      queue_->tasks.pop_front();
    }
    try {
      task();
    } catch (...) {
    }
  }
}

Win32WindowHost::Win* Win32WindowHost::find(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

HWND Win32WindowHost::hwnd_of(std::string_view label) {
  Win* w = find(label);
  return w ? w->hwnd : nullptr;
}

std::vector<std::string> Win32WindowHost::windows() {
  std::vector<std::string> out;
  // Labels come out in the map's sorted order.
  for (const auto& [label, win] : windows_) out.push_back(label);
  return out;
}

void Win32WindowHost::show(std::string_view label) {
  // The overlay never takes the focus from the game.
  if (HWND h = hwnd_of(label)) ShowWindow(h, label == kOverlayWindow ? SW_SHOWNOACTIVATE : SW_SHOW);
}

void Win32WindowHost::hide(std::string_view label) {
  // Only the window hides: the view stays "visible" so the page's timers keep
  // running while the app sits in the tray.
  if (HWND h = hwnd_of(label)) ShowWindow(h, SW_HIDE);
}

void Win32WindowHost::minimize(std::string_view label) {
  if (HWND h = hwnd_of(label)) ShowWindow(h, SW_MINIMIZE);
}

void Win32WindowHost::unminimize(std::string_view label) {
  if (HWND h = hwnd_of(label); h && IsIconic(h)) ShowWindow(h, SW_RESTORE);
}

void Win32WindowHost::focus(std::string_view label) {
  if (HWND h = hwnd_of(label)) SetForegroundWindow(h);
}

void Win32WindowHost::toggle_maximize(std::string_view label) {
  if (HWND h = hwnd_of(label)) ShowWindow(h, IsZoomed(h) ? SW_RESTORE : SW_MAXIMIZE);
}

// Releases the capture the view took on mouse-down and sends a caption press, so the system runs
// its own move loop; SendMessageW returns when the drag ends.
void Win32WindowHost::start_drag(std::string_view label) {
  HWND h = hwnd_of(label);
  if (!h) return;
  ReleaseCapture();
  SendMessageW(h, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void Win32WindowHost::destroy(std::string_view label) {
  // The entry stays until WM_DESTROY reaches on_frame, which calls forget.
  if (HWND h = hwnd_of(label)) DestroyWindow(h);  // WM_DESTROY forgets the entry
}

// The entry is moved out and erased before its view is closed, so nothing can find it in between.
// Losing the main window quits with 0, unless a quit is already under way, as in teardown. Only
// the first match is handled.
void Win32WindowHost::forget(HWND hwnd) {
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->second->hwnd != hwnd) continue;
    auto win = std::move(it->second);
    windows_.erase(it);
    close_view(*win);
    // Without its main window the application has nothing left to show: it ends.
    if (win->label == kMainWindow && shell_ && !quitting_) quit(0);
    return;
  }
}

std::optional<WorkArea> Win32WindowHost::work_area(std::string_view label) {
  // (0, 0) is the primary monitor's top-left, so this is the primary work area. Only if no monitor
  // contains that point is the label's window used.
  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL);
  if (!monitor) {
    if (HWND h = hwnd_of(label)) monitor = MonitorFromWindow(h, MONITOR_DEFAULTTONULL);
  }
  if (!monitor) return std::nullopt;
  MONITORINFO mi{sizeof mi};
  if (!GetMonitorInfoW(monitor, &mi)) return std::nullopt;
  UINT dpi_x = USER_DEFAULT_SCREEN_DPI;
  UINT dpi_y = USER_DEFAULT_SCREEN_DPI;
  // Only the horizontal DPI is used: 144 dpi gives a scale of 1.5. A failure or a zero falls back
  // to 1.0.
  if (FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y)) || dpi_x == 0) {
    dpi_x = USER_DEFAULT_SCREEN_DPI;
  }
  const RECT& r = mi.rcWork;
  return WorkArea{r.left, r.top, r.right - r.left, r.bottom - r.top,
                  static_cast<double>(dpi_x) / USER_DEFAULT_SCREEN_DPI};
}

std::optional<WindowSize> Win32WindowHost::outer_size(std::string_view label) {
  HWND h = hwnd_of(label);
  RECT r;
  // The size is in physical pixels, from the window rectangle.
  if (!h || !GetWindowRect(h, &r)) return std::nullopt;
  return WindowSize{r.right - r.left, r.bottom - r.top};
}

// Moves the window in screen coordinates, keeping its size and z-order. Returns an empty string on
// success, a fixed text for an unknown label, or an error text with GetLastError's code.
std::string Win32WindowHost::move(std::string_view label, WindowPoint to) {
  HWND h = hwnd_of(label);
  if (!h) return "Окно не найдено";
  if (!SetWindowPos(h, nullptr, to.x, to.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE)) {
    return with_code("Не удалось переместить окно", GetLastError());
  }
  return {};
}

void Win32WindowHost::set_always_on_top(std::string_view label) {
  if (HWND h = hwnd_of(label)) {
    // Moves the window into the topmost band without activating it.
    SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  }
}

void Win32WindowHost::set_click_through(std::string_view label) {
  // Layered and transparent lets clicks through; SetLayeredWindowAttributes is
  // never called, since it is reported to make the webview opaque.
  if (HWND h = hwnd_of(label)) {
    const LONG_PTR ex = GetWindowLongPtrW(h, GWL_EXSTYLE);
    // The bits are only added, so calling this again leaves the same style.
    SetWindowLongPtrW(h, GWL_EXSTYLE, ex | WS_EX_LAYERED | WS_EX_TRANSPARENT);
  }
}

// Runs the script without waiting; its result and errors are ignored. A window without a view runs
// nothing.
void Win32WindowHost::run_script(std::string_view label, const std::string& script) {
  Win* w = find(label);
  if (!w || !w->view) return;
  const std::wstring wide = to_wide(script);
  w->view->lpVtbl->ExecuteScript(
      w->view, wide.c_str(),
      Callback<HRESULT, LPCWSTR>::make(kIidExecuteScriptCompleted, [](HRESULT, LPCWSTR) {
        return S_OK;
      }).get());
}

void Win32WindowHost::set_tray_tooltip(const std::string& text) {
  // Stored even before the icon exists, so add_tray_icon, including a re-add after Explorer
  // restarts, shows the latest text.
  tooltip_ = tray_tooltip(text);
  if (!tray_added_) return;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = tray_window_;
  nid.uID = 1;
  nid.uFlags = NIF_TIP | NIF_SHOWTIP;
  wcsncpy(nid.szTip, tooltip_.c_str(), ARRAYSIZE(nid.szTip) - 1);
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

// PostQuitMessage's code is not used: run returns exit_code_.
void Win32WindowHost::quit(int code) {
  exit_code_ = code;
  quitting_ = true;
  PostQuitMessage(0);
}

// Teardown order: the shell goes first, so nothing calls back into it, and request_exit becomes a
// no-op. With a null target the queue drops every task posted later. Then come the hotkeys and
// tray icon, then the windows, then the environment, the loader module, the mutex and finally COM.
void Win32WindowHost::teardown() {
  shell_.reset();
  app_.request_exit = [](int) {};
  {
    std::lock_guard lock(queue_->mutex);
    queue_->target = nullptr;
    queue_->tasks.clear();
  }
  for (int id : hotkeys_) UnregisterHotKey(desktop_, id);
  hotkeys_.clear();
  if (tray_added_) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = tray_window_;
    nid.uID = 1;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    tray_added_ = false;
  }
  quitting_ = true;  // destroying the main window below must not quit again
  while (!windows_.empty()) {
    auto it = windows_.begin();
    HWND h = it->second->hwnd;
    // The entry is erased before DestroyWindow, so forget, run from WM_DESTROY, finds nothing and
    // does not close the view a second time.
    close_view(*it->second);
    windows_.erase(it);
    if (h) DestroyWindow(h);
  }
  if (tray_window_) DestroyWindow(tray_window_);
  if (desktop_) DestroyWindow(desktop_);
  tray_window_ = desktop_ = nullptr;
  release(env_);
  // Freed only after every runtime object created through it has been released above.
  if (loader_.module) FreeLibrary(loader_.module);
  loader_ = {};
  if (instance_) CloseHandle(instance_);
  instance_ = nullptr;
  if (com_) CoUninitialize();
  com_ = false;
}

LRESULT CALLBACK Win32WindowHost::desktop_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return guarded(hwnd, msg, wp, lp, [&](Win32WindowHost* self) -> LRESULT {
    switch (msg) {
      case kRunTasksMessage:
        // One message may run many tasks, because run_tasks empties the queue.
        self->run_tasks();
        return 0;
      case kBringForwardMessage:
        if (self->shell_) self->shell_->bring_forward();
        return 0;
      case kQuitMessage:
        // The installer asks before it replaces the files: the app ends as when
        // the player quits, taking the boost's tunnel down on the way.
        self->app_.request_exit(0);
        return 0;
      case WM_HOTKEY:
        if (!self->shell_) return 0;
        // wParam carries the id given to RegisterHotKey.
        if (wp == kHotkeyAltB) self->shell_->on_hotkey(Hotkey::AltB);
        if (wp == kHotkeyAltG) self->shell_->on_hotkey(Hotkey::AltG);
        return 0;
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  });
}

LRESULT CALLBACK Win32WindowHost::tray_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return guarded(hwnd, msg, wp, lp, [&](Win32WindowHost* self) -> LRESULT {
    // taskbar_created_ is 0 before create_tray; the second check keeps message 0 from matching it.
    if (msg == self->taskbar_created_ && msg != 0) {
      self->add_tray_icon();  // Explorer restarted: the icon is gone with it
      return 0;
    }
    switch (msg) {
      case kTrayMessage:
        if (!self->shell_) return 0;
        // Legacy and version-4 callbacks both carry the mouse message in the low word.
        if (LOWORD(lp) == WM_LBUTTONUP) self->shell_->on_tray_activate();
        if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) self->show_tray_menu();
        return 0;
      case WM_COMMAND: {
        // The command id posted by show_tray_menu. It is checked against the current items before
        // indexing, so an id outside the menu does nothing.
        const UINT command = LOWORD(wp);
        const auto& items = tray_menu();
        if (self->shell_ && command >= kTrayCommandBase &&
            command - kTrayCommandBase < items.size()) {
          self->shell_->on_tray_item(items[command - kTrayCommandBase].id);
        }
        return 0;
      }
      default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  });
}

LRESULT CALLBACK Win32WindowHost::frame_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return guarded(hwnd, msg, wp, lp,
                 [&](Win32WindowHost* self) { return self->on_frame(hwnd, msg, wp, lp); });
}

LRESULT Win32WindowHost::on_frame(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Found by a linear search on the window handle; win is null for a window not yet recorded, such
  // as during creation.
  Win* win = nullptr;
  for (auto& [label, w] : windows_) {
    if (w->hwnd == hwnd) win = w.get();
  }
  const bool main = win && win->label == kMainWindow;
  switch (msg) {
    case WM_NCCALCSIZE:
      // wParam nonzero means rgrc[0] holds the proposed client area. Returning 0 with the
      // rectangle unchanged makes the whole window client area.
      if (main && wp) {
        // The whole window is client area; a maximised window overhangs the
        // monitor by its frame, which is taken back here.
        if (IsZoomed(hwnd)) {
          auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lp);
          const UINT dpi = dpi_of(hwnd);
          // The frame thickness at this DPI: the rectangle shrinks by it on every side, so the
          // content ends at the monitor's edges.
          const int frame = GetSystemMetricsForDpi(SM_CXFRAME, dpi) +
                            GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
          InflateRect(&params->rgrc[0], -frame, -frame);
        }
        return 0;
      }
      break;
    case WM_NCHITTEST:
      if (main && !IsZoomed(hwnd)) {
        // The short casts keep negative coordinates, found on monitors left of or above the
        // primary one.
        POINT p{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))};
        RECT r;
        GetWindowRect(hwnd, &r);
        const int strip = scaled(kResizeStrip, dpi_of(hwnd));
        // Each test asks whether the point lies within the resize strip of that edge; corners are
        // checked before single edges.
        const bool left = p.x < r.left + strip;
        const bool right = p.x >= r.right - strip;
        const bool top = p.y < r.top + strip;
        const bool bottom = p.y >= r.bottom - strip;
        if (top && left) return HTTOPLEFT;
        if (top && right) return HTTOPRIGHT;
        if (bottom && left) return HTBOTTOMLEFT;
        if (bottom && right) return HTBOTTOMRIGHT;
        if (left) return HTLEFT;
        if (right) return HTRIGHT;
        if (top) return HTTOP;
        if (bottom) return HTBOTTOM;
        // The rest goes to the client area. The codes above take effect in the strip that fit_view
        // leaves uncovered by the view.
        return HTCLIENT;
      }
      break;
    case WM_GETMINMAXINFO:
      if (main) {
        const UINT dpi = dpi_of(hwnd);
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        // The main window cannot be resized below 1100×680 logical pixels, scaled for its DPI.
        info->ptMinTrackSize = POINT{scaled(1100, dpi), scaled(680, dpi)};
        return 0;
      }
      break;
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lp);
      // Applies the rectangle the system suggests for the new DPI; the WM_SIZE that follows refits
      // the view.
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (win) fit_view(*win);
      return 0;
    case WM_MOVE:
      if (win && win->controller) {
        // Tells the view its window moved, so the view's own popups stay placed with it.
        win->controller->lpVtbl->NotifyParentWindowPositionChanged(win->controller);
      }
      return 0;
    case WM_MOUSEACTIVATE:
      // A click shows the overlay's content without activating it.
      if (win && win->label == kOverlayWindow) return MA_NOACTIVATE;
      break;
    case WM_CLOSE:
      // The shell may refuse the close; the window then stays as it is.
      if (win && shell_ && !shell_->on_close_request(win->label)) return 0;
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      forget(hwnd);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

class Win32Desktop final : public DesktopPort {
 public:
  // The host lives on this stack frame. run_desktop_host gets start's result and a function that
  // runs the loop, and the destructor tears everything down once it returns.
  int run(App& app, const std::vector<std::string>& args) override {
    Win32WindowHost host(app);
    return run_desktop_host(app, host.start(args), [&host] { return host.run(); });
  }
};

}  // namespace

// Creates the Windows desktop port; each run call builds a fresh host.
std::unique_ptr<DesktopPort> make_win32_desktop() {
  return std::make_unique<Win32Desktop>();
}

}  // namespace trelk
