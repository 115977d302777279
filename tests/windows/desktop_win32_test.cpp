// The Windows desktop: trelk.exe copied into a folder of its own with a fake
// WebView2 runtime beside it (tests/windows/fake_webview2), driven by a scenario
// and read back from the fake's log.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <sstream>

#include "child_win32.hpp"
#include "platform/win32/desktop_win32.hpp"
#include "platform/win32/webview2_win32.hpp"
#include "shell/overlay_geometry.hpp"

namespace trelk {
namespace {

// Reads the file as binary. A file that cannot be opened yields an empty string.
std::string read_text(const std::wstring& path) {
  std::ifstream in(path.c_str(), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on \n and drops a trailing \r, so lines the Windows side ends with CRLF compare equal to
// plain strings.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The first log line that begins with `prefix`, or empty.
std::string line_starting(const std::vector<std::string>& log, const std::string& prefix) {
  for (const auto& l : log) {
    // rfind(prefix, 0) == 0 is a starts-with test, because rfind searches only from position 0.
    if (l.rfind(prefix, 0) == 0) return l;
  }
  return {};
}

bool has_line(const std::vector<std::string>& log, const std::string& line) {
  return std::find(log.begin(), log.end(), line) != log.end();
}

// The origin the bridge accepts messages from. msg stamps every scripted message with it, and the
// off-origin cases differ from it on purpose.
constexpr const char* kFrom = "https://ui.trelk.example/index.html";

// A folder holding trelk.exe and, unless `loader` is null, a WebView2Loader.dll.
class Sandbox {
 public:
  explicit Sandbox(const char* loader) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id and a counter give each Sandbox its own folder, for example
    // trelk-desktop-1234-1 and then trelk-desktop-1234-2, so cases in one run never share files.
    static int serial = 0;
    dir_ = std::wstring(temp) + L"trelk-desktop-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++serial);
    CreateDirectoryW(dir_.c_str(), nullptr);
    exe_ = dir_ + L"\\trelk.exe";
    // copied_ is true only if trelk.exe copied and, when a loader was asked for, the loader copied
    // too. Tests assert ready() before running anything.
    copied_ = CopyFileW(test::host_path(TRELK_EXE).c_str(), exe_.c_str(), FALSE) != FALSE;
    if (loader) {
      copied_ = copied_ && CopyFileW(test::host_path(loader).c_str(),
                                     (dir_ + L"\\WebView2Loader.dll").c_str(), FALSE) != FALSE;
    }
    // local and roaming are pointed to as LOCALAPPDATA and APPDATA in start, so what the child
    // writes there stays inside the sandbox.
    CreateDirectoryW((dir_ + L"\\local").c_str(), nullptr);
    CreateDirectoryW((dir_ + L"\\roaming").c_str(), nullptr);
  }
  ~Sandbox() {
    SHFILEOPSTRUCTW op{};
    // SHFileOperationW takes a list ended by two NULs: the appended one plus the string's own
    // terminator. FO_DELETE removes the whole folder, including the logs and stderr files the
    // child wrote.
    std::wstring from = dir_ + L'\0';
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_NO_UI;
    SHFileOperationW(&op);
  }
  bool ready() const { return copied_; }
  const std::wstring& dir() const { return dir_; }

  struct Run {
    DWORD code = 0;
    bool finished = false;
    std::string err;
    std::vector<std::string> log;
  };

  // Starts trelk.exe with `args` and the scenario `steps`; standard output and
  // error go to a file.
  test::Process start(const std::wstring& args, const std::vector<std::string>& steps,
                      const char* mode = "") {
    const std::wstring script = dir_ + L"\\scenario.txt";
    {
      std::ofstream out(script.c_str(), std::ios::binary);
      for (const auto& s : steps) out << s << "\n";
    }
    // These variables are set in this test process. CreateProcessW gets a null environment, so the
    // child inherits them, and they stay set for later runs in the same process.
    SetEnvironmentVariableW(L"TRELK_FAKE_WV2_LOG", log_path().c_str());
    SetEnvironmentVariableW(L"TRELK_FAKE_WV2_SCRIPT", script.c_str());
    SetEnvironmentVariableA("TRELK_FAKE_WV2_MODE", mode);
    SetEnvironmentVariableW(L"LOCALAPPDATA", (dir_ + L"\\local").c_str());
    SetEnvironmentVariableW(L"APPDATA", (dir_ + L"\\roaming").c_str());

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // Each start writes to its own stderr-N.txt, numbered by runs_, and finish reads the file
    // numbered by the current runs_. The handle is created inheritable so the child can write to
    // it.
    HANDLE err = CreateFileW((dir_ + L"\\stderr-" + std::to_wstring(++runs_) + L".txt").c_str(),
                             GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = err;
    si.hStdError = err;
    std::wstring command = L"\"" + exe_ + L"\" " + args;
    PROCESS_INFORMATION pi{};
    test::Process p;
    // bInheritHandles TRUE passes the stderr file handle to the child. The sandbox folder is its
    // working folder.
    if (CreateProcessW(exe_.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       dir_.c_str(), &si, &pi)) {
      p.handle = ScopedHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
    // The child holds its own copy of the handle; closing this one leaves the file to the child
    // alone.
    CloseHandle(err);
    return p;
  }

  Run finish(test::Process& p, DWORD limit_ms = 30000) {
    Run r;
    // On timeout the process is killed, so it cannot outlive the test. TerminateProcess in kill
    // gives it exit code 1, which GetExitCodeProcess then reads.
    r.finished = WaitForSingleObject(p.handle.get(), limit_ms) == WAIT_OBJECT_0;
    if (!r.finished) p.kill();
    GetExitCodeProcess(p.handle.get(), &r.code);
    r.err = read_text(dir_ + L"\\stderr-" + std::to_wstring(runs_) + L".txt");
    r.log = log();
    return r;
  }

  Run run(const std::wstring& args, const std::vector<std::string>& steps, const char* mode = "") {
    auto p = start(args, steps, mode);
    // A start that failed returns a default Run with finished false, so the callers'
    // ASSERT_TRUE(r.finished) fails.
    if (!p.handle.valid()) return {};
    return finish(p);
  }

  std::vector<std::string> log() const { return lines_of(read_text(log_path())); }
  std::wstring log_path() const { return dir_ + L"\\fake-webview2.log"; }

 private:
  std::wstring dir_;
  std::wstring exe_;
  bool copied_ = false;
  int runs_ = 0;
};

std::string msg(int id, const std::string& cmd, const std::string& args = "null",
                const char* label = "main") {
  return std::string("msg ") + label + " " + kFrom + " {\"id\":" + std::to_string(id) +
         ",\"cmd\":\"" + cmd + "\",\"args\":" + args + "}";
}

std::string quit_step(int id) {
  return msg(id, "quit");
}

class Win32Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (GetFileAttributesW(test::host_path(TRELK_EXE).c_str()) == INVALID_FILE_ATTRIBUTES) {
      GTEST_SKIP() << "trelk.exe is not reachable through drive Z:";
    }
  }
};

TEST_F(Win32Desktop, StartFailuresSayWhyAndExitOne) {
  struct Case {
    const char* name;
    const char* loader;
    const char* mode;
    std::string text;
  };
  // Each case differs only in which loader is copied beside the program and which mode the fake
  // runs in. text is the message expected somewhere in standard error.
  const Case cases[] = {
      {"no loader beside the program", nullptr, "", wv2::kLoaderMissing},
      {"a loader without the version export", TRELK_PARTIAL_WEBVIEW2, "", wv2::kLoaderDamaged},
      {"no runtime installed", TRELK_FAKE_WEBVIEW2, "no-runtime", wv2::kRuntimeMissing},
      {"the environment cannot be made", TRELK_FAKE_WEBVIEW2, "env-fails",
       "Не удалось запустить WebView2 (код 2147942405)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box(c.loader);
    ASSERT_TRUE(box.ready());
    // An empty scenario: the program must fail while starting, before any step would matter.
    auto r = box.run(L"", {}, c.mode);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.code, 1u);
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
}

TEST_F(Win32Desktop, BridgeAnswersOnTheWindowThreadAndOnlyItsOrigin) {
  Sandbox box(TRELK_FAKE_WEBVIEW2);
  ASSERT_TRUE(box.ready());
  // Ids 1 to 3 cover a direct reply, an asynchronous one and an unknown command. The next three
  // messages are off-origin, without an id, and with a text id, and all must be dropped. The res
  // and nav steps probe the resource filter and the navigation check, newwin probes the new-window
  // handler, and quit_step(5) ends the run.
  auto r =
      box.run(L"", {
                       "wait background overlay",
                       msg(1, "set_hide_on_close", "{\"value\":true}"),
                       msg(2, "shell:autostart_state"),
                       msg(3, "no_such_command"),
                       std::string("msg main https://evil.example/ {\"id\":4,\"cmd\":\"quit\"}"),
                       std::string("msg main ") + kFrom + " {\"cmd\":\"quit\"}",
                       std::string("msg main ") + kFrom + " {\"id\":\"7\",\"cmd\":\"quit\"}",
                       "wait \"id\":2",
                       "res main https://ui.trelk.example/index.html",
                       "res main https://ui.trelk.example/?x=1",
                       "res main https://ui.trelk.example/nope",
                       "nav main https://evil.example/",
                       "nav main https://ui.trelk.example.evil.example/",
                       "nav main https://ui.trelk.example/overlay.html",
                       "newwin main",
                       quit_step(5),
                   });
  ASSERT_TRUE(r.finished) << testing::PrintToString(r.log);
  EXPECT_EQ(r.code, 0u);
  const auto& log = r.log;

  // One environment, the profile with the user, both pages on the fixed origin.
  // Wine may put its own LOCALAPPDATA before ours; either way the profile is the
  // user's, never the program's folder.
  const auto environment = line_starting(log, "environment ");
  EXPECT_TRUE(environment.ends_with("\\app.trelk.client")) << environment;
  EXPECT_NE(environment, "environment " + from_wide(box.dir() + L"\\app.trelk.client"));
  EXPECT_TRUE(has_line(log, "navigate main https://ui.trelk.example/index.html"));
  EXPECT_TRUE(has_line(log, "navigate overlay https://ui.trelk.example/overlay.html"));
  EXPECT_TRUE(has_line(log, "filter main https://ui.trelk.example/*"));
  EXPECT_TRUE(has_line(log, "inject main bridge=1 config=1"));
  EXPECT_TRUE(has_line(log, "background main 255,10,10,10"));
  EXPECT_TRUE(has_line(log, "background overlay 0,0,0,0"));
  EXPECT_TRUE(has_line(log, "visible main 1"));

  EXPECT_TRUE(has_line(log, "reply main {\"id\":1,\"ok\":null} thread=ui"));
  // Id 2 is answered later, so the test checks only that a reply exists and that it was sent on
  // the UI thread, not its value.
  const auto async = line_starting(log, "reply main {\"id\":2,\"ok\":");
  EXPECT_NE(async, "");
  EXPECT_NE(async.find("thread=ui"), std::string::npos) << async;
  const auto failed = line_starting(log, "reply main {\"error\":");
  // An unknown command comes back as an error of kind "other", still answered on the UI thread.
  EXPECT_NE(failed.find("\"id\":3,\"kind\":\"other\"} thread=ui"), std::string::npos) << failed;
  // Off-origin, without an id, or with a text id: neither run nor answered.
  for (const auto& l : log) {
    EXPECT_EQ(l.find("\"id\":4"), std::string::npos) << l;
    EXPECT_EQ(l.find("\"id\":\"7\""), std::string::npos) << l;
  }
  EXPECT_TRUE(has_line(log, "reply main {\"id\":5,\"ok\":null} thread=ui"));

  const auto page = line_starting(log, "res https://ui.trelk.example/index.html ");
  EXPECT_EQ(page.rfind("res https://ui.trelk.example/index.html 200 [Content-Type: text/html", 0),
            0u)
      << page;
  // bytes=0 would mean the page was served empty.
  EXPECT_EQ(page.find("bytes=0"), std::string::npos) << page;
  EXPECT_EQ(line_starting(log, "res https://ui.trelk.example/?x=1 ")
                .rfind("res https://ui.trelk.example/?x=1 200 [Content-Type: text/html", 0),
            0u);
  // A path the app does not serve gets a 404 with no headers and no body.
  EXPECT_TRUE(has_line(log, "res https://ui.trelk.example/nope 404 [] bytes=0"));
  EXPECT_TRUE(has_line(log, "nav https://evil.example/ cancel=1"));
  // This host only begins with the allowed host's name, so the test requires an exact origin
  // match; a prefix match would let it through.
  EXPECT_TRUE(has_line(log, "nav https://ui.trelk.example.evil.example/ cancel=1"));
  EXPECT_TRUE(has_line(log, "nav https://ui.trelk.example/overlay.html cancel=0"));
  EXPECT_TRUE(has_line(log, "newwin handled=1"));
}

TEST_F(Win32Desktop, OverlayGoesToTheWorkAreaCornerAndLetsClicksThrough) {
  Sandbox box(TRELK_FAKE_WEBVIEW2);
  ASSERT_TRUE(box.ready());
  // The overlay's state is read three times: before it is placed, after it is shown at corner 3,
  // and after it is hidden. The workarea step logs the area used to compute the expected position.
  auto r = box.run(L"", {
                            "wait background overlay",
                            "state overlay",
                            msg(1, "overlay_place", "{\"corner\":3,\"visible\":true}"),
                            "wait \"id\":1",
                            "state overlay",
                            "workarea",
                            msg(2, "overlay_place", "{\"corner\":3,\"visible\":false}"),
                            "wait \"id\":2",
                            "state overlay",
                            quit_step(3),
                        });
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.code, 0u);
  std::vector<std::string> states;
  for (const auto& l : r.log) {
    if (l.rfind("state overlay", 0) == 0) states.push_back(l);
  }
  ASSERT_EQ(states.size(), 3u) << testing::PrintToString(r.log);
  EXPECT_NE(states[0].find("visible=0"), std::string::npos) << states[0];
  EXPECT_NE(states[0].find("topmost=1 noactivate=1 toolwindow=1"), std::string::npos);
  EXPECT_NE(states[0].find("layered=0 transparent=0"), std::string::npos);
  EXPECT_TRUE(has_line(r.log, "reply main {\"id\":1,\"ok\":null} thread=ui"));

  WorkArea area;
  // substr(9) skips "workarea " (9 characters), leaving the four numbers x, y, width and height.
  std::istringstream wa(line_starting(r.log, "workarea ").substr(9));
  wa >> area.x >> area.y >> area.width >> area.height;
  const auto size_at = states[1].find(" size=");
  int w = 0, h = 0;
  // Reads the WxH that follows size= in the shown state. The fake must report 280x48 for the
  // overlay.
  sscanf(states[1].c_str() + size_at, " size=%dx%d", &w, &h);
  EXPECT_EQ(w, 280);
  EXPECT_EQ(h, 48);
  // The expected point comes from the same overlay_position function the program uses, applied to
  // the logged work area. The test therefore checks placement against that function, not against
  // fixed coordinates.
  const auto at = overlay_position(3, area, w, h);
  const std::string where = " at=" + std::to_string(at.x) + "," + std::to_string(at.y) + " ";
  EXPECT_NE(states[1].find("visible=1" + where), std::string::npos) << states[1];
  EXPECT_NE(states[1].find("layered=1 transparent=1 topmost=1"), std::string::npos) << states[1];
  // When hidden again, the overlay keeps its position; only visibility changes.
  EXPECT_NE(states[2].find("visible=0" + where), std::string::npos) << states[2];
}

TEST_F(Win32Desktop, CloseHidesToTrayUntilTheFlagIsOffThenEnds) {
  Sandbox box(TRELK_FAKE_WEBVIEW2);
  ASSERT_TRUE(box.ready());
  // The first close comes while hide-on-close is still in effect, so it only hides the window.
  // After the bridge sets the flag to false, the second close ends the program with code 0.
  auto r = box.run(L"", {
                            "wait background overlay",
                            "close main",
                            "sleep 300",
                            "state main",
                            msg(1, "set_hide_on_close", "{\"value\":false}"),
                            "wait \"id\":1",
                            "close main",
                        });
  ASSERT_TRUE(r.finished) << testing::PrintToString(r.log);
  EXPECT_EQ(r.code, 0u);
  EXPECT_NE(line_starting(r.log, "state main visible=0"), "") << testing::PrintToString(r.log);
  EXPECT_TRUE(has_line(r.log, "closed main"));
}

TEST_F(Win32Desktop, AHotkeyHeldElsewhereIsSkippedAndTheOtherWorks) {
  // This process holds Alt+B first, as another program would.
  const UINT b = MapVirtualKeyW(0x30, MAPVK_VSC_TO_VK);
  if (!RegisterHotKey(nullptr, 7, MOD_ALT | MOD_NOREPEAT, b ? b : 'B')) {
    GTEST_SKIP() << "this Wine cannot register a global hotkey (" << GetLastError() << ")";
  }
  Sandbox box(TRELK_FAKE_WEBVIEW2);
  ASSERT_TRUE(box.ready());
  auto r = box.run(L"", {
                            "wait background overlay",
                            "hotkey-taken G",
                            "desktop 786 1 0",  // WM_HOTKEY, Alt+B
                            "sleep 200",
                            quit_step(1),
                        });
  // The hotkey is released before the asserts, so a failing assertion does not leave it held.
  UnregisterHotKey(nullptr, 7);
  ASSERT_TRUE(r.finished);
  EXPECT_EQ(r.code, 0u);
  // The log must name the key reported as taken. The WM_HOTKEY delivered for Alt+B must still
  // reach both views as the toggle script.
  EXPECT_TRUE(has_line(r.log, "hotkey G taken")) << testing::PrintToString(r.log);
  const std::string toggle = "window.__tk_emit && window.__tk_emit(\"tk://toggle-boost\", null);";
  EXPECT_TRUE(has_line(r.log, "script main " + toggle));
  EXPECT_TRUE(has_line(r.log, "script overlay " + toggle));
}

TEST_F(Win32Desktop, TrayClickBringsTheWindowBackAndQuitEnds) {
  Sandbox box(TRELK_FAKE_WEBVIEW2);
  ASSERT_TRUE(box.ready());
  // A left-button release on the tray icon, sent as the tray callback message.
  const std::string tray_click =
      "tray " + std::to_string(kTrayMessage) + " 0 " + std::to_string(WM_LBUTTONUP);
  // A WM_COMMAND for menu item kTrayCommandBase + 3, the tray menu item these tests use to quit.
  const std::string menu_quit =
      "tray " + std::to_string(WM_COMMAND) + " " + std::to_string(kTrayCommandBase + 3) + " 0";
  // --minimized starts with the main window hidden; the first state line confirms it, and the
  // second shows it again after the tray click.
  auto r = box.run(L"--minimized", {
                                       "wait background overlay",
                                       "state main",
                                       tray_click,
                                       "sleep 300",
                                       "state main",
                                       menu_quit,
                                   });
  ASSERT_TRUE(r.finished) << testing::PrintToString(r.log);
  EXPECT_EQ(r.code, 0u);
  std::vector<std::string> states;
  for (const auto& l : r.log) {
    if (l.rfind("state main", 0) == 0) states.push_back(l);
  }
  ASSERT_EQ(states.size(), 2u) << testing::PrintToString(r.log);
  EXPECT_NE(states[0].find("visible=0"), std::string::npos);
  EXPECT_NE(states[1].find("visible=1"), std::string::npos);
}

TEST_F(Win32Desktop, ASecondCopyWakesTheFirstAndExits) {
  Sandbox box(TRELK_FAKE_WEBVIEW2);
  ASSERT_TRUE(box.ready());
  // The first copy logs ready and then blocks on until-visible, so it stays alive until something
  // shows its main window.
  auto first = box.start(L"--minimized", {"wait background overlay", "state main", "ready",
                                          "until-visible main", quit_step(1)});
  ASSERT_TRUE(first.handle.valid());
  // Waiting for ready means the first copy is fully up before the second one starts looking for
  // it.
  ASSERT_TRUE(test::eventually([&] { return has_line(box.log(), "ready"); }));

  auto second = box.start(L"", {});
  DWORD second_code = 99;
  // The second copy must exit within 20 s, and with code 0, after handing over to the first.
  ASSERT_EQ(WaitForSingleObject(second.handle.get(), 20000), WAIT_OBJECT_0);
  GetExitCodeProcess(second.handle.get(), &second_code);
  EXPECT_EQ(second_code, 0u);

  auto r = box.finish(first);
  ASSERT_TRUE(r.finished) << testing::PrintToString(r.log);
  EXPECT_EQ(r.code, 0u);
  EXPECT_NE(line_starting(r.log, "state main visible=0"), "");
  EXPECT_NE(line_starting(r.log, "state main visible=1"), "") << testing::PrintToString(r.log);
  // The second copy never got as far as a webview.
  int environments = 0;
  // Only one environment may appear in the shared log: the first copy's. A second would mean the
  // second copy started a webview.
  for (const auto& l : r.log) environments += l.rfind("environment ", 0) == 0;
  EXPECT_EQ(environments, 1);
}

// The log lines after "mark <name>" up to the next mark.
std::vector<std::string> section(const std::vector<std::string>& log, const std::string& name) {
  std::vector<std::string> out;
  bool in = false;
  for (const auto& l : log) {
    // A mark line never belongs to a section itself; each mark switches collection on or off.
    if (l.rfind("mark ", 0) == 0) {
      in = l == "mark " + name;
      continue;
    }
    if (in) out.push_back(l);
  }
  return out;
}

int count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

int count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

TEST_F(Win32Desktop, APageProcessThatFailedIsLoadedAgainOnlyWhenTheRuntimeCannotRecoverIt) {
  // The kinds the runtime reports (ProcessFailedKind), in a row within one run; a
  // message from the page ends any hung streak before each case.
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    int main_reloads;
    int overlay_reloads;
  };
  // talks is a bridge message from the page. It is sent at the start of every case, so no hung
  // streak carries over from the case before.
  const std::string talks = msg(50, "set_hide_on_close", "{\"value\":true}");
  // A hung page is reloaded only at the third hung report in a row. A message in between restarts
  // the count, and so does the reload itself, which is why the last case's single report causes
  // none. Only an ended renderer of a top page reloads at once.
  const Case cases[] = {
      {"the page's renderer ended", {"fail main 1"}, 1, 0},
      {"the overlay's renderer ended", {"fail overlay 1"}, 0, 1},
      {"a subframe's renderer ended", {"fail main 3"}, 0, 0},
      {"utility, sandbox, GPU, plug-in, broker and unknown processes",
       {"fail main 4", "fail main 5", "fail main 6", "fail main 7", "fail main 8", "fail main 9"},
       0,
       0},
      {"hung for two reports", {"fail main 2", "fail main 2"}, 0, 0},
      {"hung twice, talks, hung twice more",
       {"fail main 2", "fail main 2", talks, "fail main 2", "fail main 2"},
       0,
       0},
      {"still hung at the third report", {"fail main 2", "fail main 2", "fail main 2"}, 1, 0},
      {"hung again right after that reload", {"fail main 2"}, 0, 0},
  };
  // All cases run in one program, each under its own mark and followed by a 300 ms pause so any
  // reload reaches the log. section later splits the log back into cases.
  std::vector<std::string> steps = {"wait background overlay"};
  for (const auto& c : cases) {
    steps.push_back(std::string("mark ") + c.name);
    steps.push_back(talks);
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    steps.push_back("sleep 300");
  }
  steps.push_back("mark end");
  steps.push_back(quit_step(99));

  Sandbox box(TRELK_FAKE_WEBVIEW2);
  ASSERT_TRUE(box.ready());
  auto r = box.run(L"", steps);
  ASSERT_TRUE(r.finished) << testing::PrintToString(r.log);
  EXPECT_EQ(r.code, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = section(r.log, c.name);
    EXPECT_EQ(count_of(lines, "reload main"), c.main_reloads) << testing::PrintToString(lines);
    EXPECT_EQ(count_of(lines, "reload overlay"), c.overlay_reloads);
  }
  // A dead-call line would mean a call was made on a view that had already gone. None may appear.
  EXPECT_EQ(count_starting(r.log, "dead-call"), 0) << testing::PrintToString(r.log);
  EXPECT_NE(r.err.find("trelk: the page of window \"main\" ended (crashed); loading it again\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("trelk: the page of window \"overlay\" ended (crashed); loading it again\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("trelk: the page of window \"main\" stopped responding; loading it again\n"),
            std::string::npos);
}

TEST_F(Win32Desktop, AReloadedPageGetsNoAnswerMeantForThePageBefore) {
  // The page's call ids start again at 1: an answer to the crashed page's call
  // would settle the new page's call of the same id.
  Sandbox box(TRELK_FAKE_WEBVIEW2);
  ASSERT_TRUE(box.ready());
  // The crash comes in the same step as message 1 (joined with &&), so the page ends before id 1
  // is answered. After the reload, the new page's id 2 must be answered, and no reply for id 1 may
  // arrive.
  auto r = box.run(L"", {
                            "wait background overlay",
                            msg(1, "shell:autostart_state") + " && fail main 1",
                            "wait reload main",
                            "sleep 500",
                            msg(2, "shell:autostart_state"),
                            "wait \"id\":2",
                            quit_step(3),
                        });
  ASSERT_TRUE(r.finished) << testing::PrintToString(r.log);
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(line_starting(r.log, "reply main {\"id\":1,"), "") << testing::PrintToString(r.log);
  EXPECT_NE(line_starting(r.log, "reply main {\"id\":2,"), "");
}

TEST_F(Win32Desktop, AnEndedBrowserIsStartedAgainWithBothViews) {
  Sandbox box(TRELK_FAKE_WEBVIEW2);
  ASSERT_TRUE(box.ready());
  // fail main 0 ends the whole browser. The wait-count step waits for the overlay's second
  // navigation, the one made after the restart.
  auto r = box.run(L"", {
                            "wait background overlay",
                            "mark ended",
                            "fail main 0",
                            "wait-count 2 navigate overlay",
                            "mark back",
                            msg(1, "set_hide_on_close", "{\"value\":true}"),
                            "wait \"id\":1",
                            "desktop 786 1 0",  // WM_HOTKEY, Alt+B: a script to each view
                            "sleep 300",
                            quit_step(2),
                        });
  ASSERT_TRUE(r.finished) << testing::PrintToString(r.log);
  EXPECT_EQ(r.code, 0u);
  // The ended section holds everything between the failure and the mark set once the restart has
  // finished.
  const auto ended = section(r.log, "ended");
  // A new browser (one environment), a new view in each window, the pages again.
  EXPECT_EQ(count_starting(ended, "environment "), 1) << testing::PrintToString(ended);
  EXPECT_EQ(count_of(ended, "controller main"), 1);
  EXPECT_EQ(count_of(ended, "controller overlay"), 1);
  EXPECT_EQ(count_of(ended, "navigate main https://ui.trelk.example/index.html"), 1);
  EXPECT_EQ(count_of(ended, "navigate overlay https://ui.trelk.example/overlay.html"), 1);
  EXPECT_EQ(count_of(ended, "inject main bridge=1 config=1"), 1);
  EXPECT_EQ(count_of(ended, "background overlay 0,0,0,0"), 1);
  // The new views carry on: the bridge answers, events reach both, and quitting
  // closes them; nothing is asked of the closed ones.
  const auto back = section(r.log, "back");
  EXPECT_TRUE(has_line(back, "reply main {\"id\":1,\"ok\":null} thread=ui"));
  const std::string toggle = "window.__tk_emit && window.__tk_emit(\"tk://toggle-boost\", null);";
  EXPECT_TRUE(has_line(back, "script main " + toggle)) << testing::PrintToString(back);
  EXPECT_TRUE(has_line(back, "script overlay " + toggle));
  EXPECT_TRUE(has_line(back, "closed main"));
  EXPECT_EQ(count_starting(r.log, "dead-call"), 0) << testing::PrintToString(r.log);
  EXPECT_NE(r.err.find("trelk: the page of window \"main\" ended (the browser process exited); "
                       "starting it again\n"),
            std::string::npos)
      << r.err;
}

TEST_F(Win32Desktop, ABrowserThatKeepsEndingIsLeftAloneAndTheTrayStillQuits) {
  Sandbox box(TRELK_FAKE_WEBVIEW2);
  ASSERT_TRUE(box.ready());
  // Four browser ends in a row. The program restarts after each of the first three and gives up
  // after the fourth.
  std::vector<std::string> steps = {"wait background overlay"};
  for (int i = 0; i < 4; ++i) {
    steps.push_back("fail main 0");
    steps.push_back("sleep 500");
  }
  steps.push_back("state main");
  steps.push_back("tray " + std::to_string(WM_COMMAND) + " " +
                  std::to_string(kTrayCommandBase + 3) + " 0");  // "Выйти полностью"
  auto r = box.run(L"", steps);
  ASSERT_TRUE(r.finished) << testing::PrintToString(r.log);
  EXPECT_EQ(r.code, 0u);
  // The first start and three restarts; the fourth end leaves the windows empty.
  EXPECT_EQ(count_starting(r.log, "environment "), 4) << testing::PrintToString(r.log);
  EXPECT_EQ(count_of(r.log, "controller main"), 4);
  // Even with no view left, the main window is still shown, and the tray's quit item still ends
  // the program with code 0.
  EXPECT_NE(line_starting(r.log, "state main visible=1"), "");
  EXPECT_EQ(count_starting(r.log, "dead-call"), 0) << testing::PrintToString(r.log);
  EXPECT_NE(r.err.find("trelk: the browser process keeps ending; the windows stay empty\n"),
            std::string::npos)
      << r.err;
}

TEST(Win32Autostart, RunValueOnStateOffOff) {
  const wchar_t* key = L"Software\\trelk-tests\\Run";
  const std::wstring exe = L"C:\\Program Files\\trelk\\trelk.exe";
  // An empty string means the call succeeded; anything else is an error text.
  ASSERT_EQ(set_autostart_value(key, exe, true), "");
  wchar_t value[512];
  DWORD size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, key, kRunValue, RRF_RT_REG_SZ, nullptr, value, &size),
            ERROR_SUCCESS);
  // The stored command quotes the path, because it contains spaces, and adds --minimized so
  // autostart opens to the tray.
  EXPECT_EQ(std::wstring(value), L"\"C:\\Program Files\\trelk\\trelk.exe\" --minimized");
  EXPECT_TRUE(autostart_value_present(key));
  EXPECT_EQ(set_autostart_value(key, exe, false), "");
  EXPECT_FALSE(autostart_value_present(key));
  // Turning autostart off again, when the value is already absent, also succeeds.
  EXPECT_EQ(set_autostart_value(key, exe, false), "");
  // Removes the test's own key tree, so later runs start with no value.
  RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\trelk-tests");
}

TEST(Win32TrayTooltip, CutTo127UnitsNeverInsideAPair) {
  const std::string emoji = "\xF0\x9F\x9A\x80";  // one character, two UTF-16 units
  struct Case {
    const char* name;
    std::string text;
    std::size_t units;
  };
  // "short" has 28 UTF-16 units but more UTF-8 bytes. In "pair across the limit", 126 units come
  // before a two-unit pair that would end at unit 128, so the cut drops the whole pair and leaves
  // 126. In "pair just inside", 125 + 2 = 127 units fit, and the b is cut.
  const Case cases[] = {
      {"short", "trelk — ускорено через FRA-1", 28},
      {"exactly 127", std::string(127, 'a'), 127},
      {"longer", std::string(200, 'a'), 127},
      {"pair across the limit", std::string(126, 'a') + emoji + "b", 126},
      {"pair just inside", std::string(125, 'a') + emoji + "b", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tip = tray_tooltip(c.text);
    EXPECT_EQ(tip.size(), c.units);
    // The last unit kept is never a lone high surrogate.
    EXPECT_FALSE(IS_HIGH_SURROGATE(tip.back()));
  }
}

TEST(Win32CommandLine, ReadsBackAsTheSameArguments) {
  // The arguments cover an empty argument, embedded quotes, trailing backslashes, and backslashes
  // before a quote: the cases where quoting must double backslashes.
  const std::vector<std::wstring> args = {L"C:\\Program Files\\trelk\\trelk.exe",
                                          L"--overlay-demo",
                                          L"",
                                          L"a \"quoted\" word",
                                          L"trailing\\",
                                          L"C:\\dir with space\\\\",
                                          L"back\\\\\"slash"};
  int count = 0;
  // CommandLineToArgvW parses the built line the way Windows programs read their own. Its first
  // element is read as the program name.
  LPWSTR* back = CommandLineToArgvW(command_line(args).c_str(), &count);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(count, static_cast<int>(args.size()));
  for (int i = 0; i < count; ++i) EXPECT_EQ(std::wstring(back[i]), args[i]) << i;
  // The array from CommandLineToArgvW is freed in one piece with LocalFree.
  LocalFree(back);
}

}  // namespace
}  // namespace trelk
