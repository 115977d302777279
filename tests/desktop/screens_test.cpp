// The screens as the real desktop draws them: signed in against a reference cloud
// on loopback, with the real Linux process list, so a program the test starts is
// listed on "optimize" and its buttons really stop and resume it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/cloud_client.hpp"
#include "desktop_fixture.hpp"
#include "linux/child_linux.hpp"
#include "platform/linux/cloud_linux.hpp"
#include "platform/linux/process_linux.hpp"

namespace trelk {
namespace {

namespace fs = std::filesystem;

char proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

std::string read_words(const fs::path& file) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && !line.empty()) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

fs::path shots_dir() {
  const char* junit = std::getenv("TK_JUNIT_DIR");
  fs::path dir = fs::path(junit && *junit ? junit : "/tmp") / "desktop-screens";
  fs::create_directories(dir);
  return dir;
}

class DesktopScreens : public DesktopTest {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY"))
      GTEST_SKIP() << "no X display (run through scripts/suites/desktop.sh)";
    char pattern[] = "/tmp/trelk-screens-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    dir_ = pattern;
    const std::string d = dir_.string();
    ASSERT_EQ(std::system((std::string(TRELK_SOURCE_DIR) + "/lab/make-ca.sh '" + d + "'").c_str()),
              0);
    std::ofstream(dir_ / "nodes.json") << "[]";
    cloud_ = std::make_unique<test::Child>(
        test::spawn({TRELK_LAB_CLOUD, "--listen", "127.0.0.1:0", "--cert", d + "/server.pem",
                     "--key", d + "/server.key", "--db", d + "/cloud.db", "--nodes",
                     d + "/nodes.json", "--invite", "INVITE-1", "--port-file", d + "/cloud.port"},
                    {}, false));
    auto port = read_words(dir_ / "cloud.port");
    ASSERT_FALSE(port.empty()) << "the reference cloud did not start";
    const std::string base = "https://127.0.0.1:" + port;

    auto http = make_linux_http();
    CloudClient client(*http, steady_clock(), CloudConfig{base, base, d + "/ca.pem"});
    auto session =
        client.api_call("POST", "/v1/auth/invite", std::nullopt, Json{{"code", "INVITE-1"}});
    ASSERT_TRUE(session) << session.error();
    token_ = session.value()["token"];

    // The real process list and HTTPS; the rest stays fake.
    fakes.shell->environment = {{"TRELK_API_BASE", base},
                                {"TRELK_CA_FILE", d + "/ca.pem"},
                                {"APPDATA", d + "/appdata"},
                                {"HOME", d}};
    fakes.platform.http = make_linux_http();
    fakes.platform.process = std::make_unique<LinuxProcesses>();
    DesktopTest::SetUp();
  }

  void TearDown() override {
    DesktopTest::TearDown();
    cloud_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  WebKitWebView* page() { return desktop->view(kMainWindow); }

  bool page_has(const std::string& selector,
                std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    return pump_until(
        [&] {
          auto got =
              run_js(page(), "return !!document.querySelector(" + to_text(Json(selector)) + ");");
          return got && got.value() == Json(true);
        },
        deadline);
  }

  bool click(const std::string& selector) {
    auto got = run_js(page(), "const e = document.querySelector(" + to_text(Json(selector)) +
                                  "); if (!e) return false; e.click(); return true;");
    return got && got.value() == Json(true);
  }

  // The main window's pixels as X has them, saved as NAME.png.
  void save_shot(const std::string& name) {
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(desktop->window(kMainWindow)));
    ASSERT_TRUE(gw);
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw));
    ASSERT_TRUE(shot);
    auto path = shots_dir() / (name + ".png");
    EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr)) << path;
    g_object_unref(shot);
    std::cout << "screenshot: " << path.string() << "\n";
  }

  fs::path dir_;
  std::unique_ptr<test::Child> cloud_;
  std::string token_;
};

TEST_F(DesktopScreens, SignedInScreensAndARealProgramPausedAndResumed) {
  // A program the optimisation screen lists: a cloud-sync name holding 256 MiB.
  fs::create_directories(dir_ / "bin");
  fs::copy_file("/usr/bin/python3", dir_ / "bin" / "onedrive.exe");
  auto hog = test::spawn({(dir_ / "bin" / "onedrive.exe").string(), "-c",
                          "import time\nx = b'x' * (256 << 20)\ntime.sleep(120)"},
                         {}, false);
  ASSERT_GT(hog.pid, 0);

  start();
  // A script error of the page shows in the test's output.
  webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(page()),
                                                              TRUE);
  // A stored sign-in, which the page checks with the cloud as it starts.
  auto stored = run_js(page(), "localStorage.setItem('tk.session', JSON.stringify({token: " +
                                   to_text(Json(token_)) + "})); location.reload(); return true;");
  ASSERT_TRUE(stored) << stored.error();
  // A loaded machine makes the first page load and the cloud's check slow.
  ASSERT_TRUE(page_has("[data-route=optimize]", std::chrono::seconds(60)))
      << "the stored sign-in was not accepted";

  for (const char* route : {"main", "servers", "friends", "optimize", "history", "settings"}) {
    SCOPED_TRACE(route);
    ASSERT_TRUE(page_has(std::string("[data-route=") + route + "]"));
    ASSERT_TRUE(click(std::string("[data-route=") + route + "]"));
    ASSERT_TRUE(page_has(std::string("main[data-screen=") + route + "]"));
    save_shot(route);
  }

  // Optimisation: the memory tab lists the program; its buttons stop and resume it.
  ASSERT_TRUE(click("[data-route=optimize]"));
  ASSERT_TRUE(page_has("[data-tab=mem]"));
  ASSERT_TRUE(click("[data-tab=mem]"));
  const std::string row = "[data-key=\"onedrive.exe\"]";
  ASSERT_TRUE(page_has(row)) << "the program was not listed";
  save_shot("optimize-memory");
  ASSERT_TRUE(click(row + " [data-action=pause]"));
  EXPECT_TRUE(pump_until([&] { return proc_state(hog.pid) == 'T'; }));
  ASSERT_TRUE(page_has(row + " [data-action=resume]"));
  ASSERT_TRUE(click(row + " [data-action=resume]"));
  EXPECT_TRUE(pump_until([&] { return proc_state(hog.pid) != 'T'; }));

  // A failing command shows its own text, in the page's language: no rights and no
  // service for the purge.
  fakes.tune.memory->status = PurgeStatus::NoPrivilege;
  ASSERT_TRUE(click("[data-action=purge]"));
  EXPECT_TRUE(pump_until([&] {
    auto got = run_js(page(),
                      "return [...document.querySelectorAll('.toast-sub')].map(e => "
                      "e.textContent).join('|');");
    if (!got) return false;
    auto text = got.value().get<std::string>();
    return text.find("Нужны права администратора") != std::string::npos ||
           text.find("Administrator rights are required") != std::string::npos;
  })) << "the purge's refusal was not shown: "
      << to_text(
             run_js(page(), "return document.querySelector('.toasts')?.innerText ?? 'no toasts';")
                 .value());
  save_shot("optimize-refusal");

  // Linux: without the service the network tab says so in Linux's words, and its
  // button starts the service (the fake system plays its part) while the desktop
  // stays as it is: no relaunch, no exit.
  fakes.shell->service_unit = true;
  fakes.shell->start = [this](const std::function<bool()>&) {
    fakes.shell->elevated = true;
    return Result<std::string>(std::string("fake"));
  };
  ASSERT_TRUE(click("[data-tab=net]"));
  const std::string button = ".proc-error [data-action=relaunch-admin]";
  ASSERT_TRUE(page_has(button)) << "no service, yet no button to start it";
  auto shown = run_js(page(), "return document.querySelector('.proc-error').innerText;");
  ASSERT_TRUE(shown);
  const auto text = shown.value().get<std::string>();
  EXPECT_TRUE(text.find("Служба trelk не запущена") != std::string::npos ||
              text.find("The trelk service is not running") != std::string::npos)
      << text;
  EXPECT_TRUE(text.find("Запустить службу") != std::string::npos ||
              text.find("Start the service") != std::string::npos)
      << text;
  for (const char* never : {"администратор", "administrator", "переустанов", "reinstall"}) {
    EXPECT_EQ(text.find(never), std::string::npos) << text;
  }
  save_shot("optimize-no-service");
  ASSERT_TRUE(click(button));
  EXPECT_TRUE(pump_until([&] {
    auto gone = run_js(page(), "return !document.querySelector('.proc-error');");
    return gone && gone.value() == Json(true);
  })) << "the rows did not come back once the service ran";
  EXPECT_EQ(fakes.shell->service_starts.size(), 1u);
  EXPECT_TRUE(fakes.shell->relaunched.empty());
}

}  // namespace
}  // namespace trelk
