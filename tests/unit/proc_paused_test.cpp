// Pause, resume and close on a scripted process table, and the record in
// "suspended.json" that outlives a crash.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.hpp"
#include "core/paths.hpp"
#include "platform/fake/fake_platform.hpp"
#include "sys/paused.hpp"
#include "sys/text.hpp"

namespace trelk {
namespace {

namespace fs = std::filesystem;

// The steady-clock count plus a static counter give each fixture its own folder, even when two are
// made in the same tick.
fs::path make_temp_dir() {
  static std::atomic<int> serial{0};
  auto dir = fs::temp_directory_path() /
             ("trelk-paused-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
              std::to_string(serial++));
  fs::create_directories(dir);
  return dir;
}

// nullopt tells a missing file apart from an empty one.
std::optional<std::string> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first and overwrites any existing file.
void spit(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A desktop application on fakes whose data directory is a fresh temporary folder.
class Paused : public ::testing::Test {
 protected:
  // Members are built in declaration order (fake, pool, app, port), so app receives a pool that
  // already exists. APPDATA in the fake shell points the data folder into dir. pid 1000 is marked
  // as this process, and pid 4 and the others form the scripted process table.
  Paused() : fake(make_fake_platform()), app(fake.platform, pool), port(*fake.process) {
    dir = make_temp_dir();
    fake.shell->environment["APPDATA"] = path_to_utf8(dir);
    file = dir / "app.trelk.client" / "suspended.json";
    install_commands(app);
    port.self = 1000;
    port.add(4, "system");
    port.add(1000, "trelk.exe");
    port.add(10, "onedrive.exe");
    port.add(11, "steam.exe");
    port.add(12, "galaxyclient.exe");
    port.add(13, "svchost.exe");
    port.add(14, "explorer.exe");
    port.add(15, "mytool.exe");
  }
  // The error_code overload keeps teardown from throwing if removal fails.
  ~Paused() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  CommandResult invoke(const char* name, std::uint32_t pid) {
    return app.dispatcher.invoke_and_wait(name, Json{{"pid", pid}});
  }
  // Returns an empty string on success, so tests can compare directly with a message constant.
  std::string error_of(const char* name, std::uint32_t pid) {
    auto r = invoke(name, pid);
    return r ? "" : r.error();
  }

  FakePlatform fake;
  WorkerPool pool;
  App app;
  FakeProcesses& port;
  fs::path dir;
  fs::path file;
};

TEST_F(Paused, Refusals) {
  struct Case {
    const char* name;
    std::uint32_t pid;
    bool game_running;
    const char* want;  // empty: allowed
  } cases[] = {
      {"steam while cs2 runs", 11, true, kNeededByGame},
      {"steam with no game", 11, false, ""},
      {"galaxy needed by no game", 12, true, ""},
      {"windows update", 13, false, kUpdatePart},
      {"windows part", 14, false, kWindowsPart},
      {"a game", 20, true, kIsGame},
      {"unknown program", 15, true, ""},
      {"own process", 1000, false, kUntouchable},
      {"pid 0", 0, false, kUntouchable},
      {"pid 4", 4, false, kUntouchable},
      {"gone", 99, false, kAlreadyClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The game is added only for its case and removed afterwards; pop_back relies on it being the
    // last entry in the table.
    if (c.game_running) port.add(20, "cs2.exe");
    auto result = check_touchable(port, c.pid);
    EXPECT_EQ(result ? std::string() : result.error(), c.want);
    if (c.game_running) port.table.pop_back();
  }
  // A launcher that only another launcher's game needs is free.
  port.add(21, "fortniteclient-win64-shipping.exe");
  // A running game from another launcher does not make Steam needed.
  EXPECT_TRUE(check_touchable(port, 11));
}

TEST_F(Paused, RefusedCommandsTouchNothing) {
  port.add(20, "cs2.exe");
  EXPECT_EQ(error_of("sys_pause", 20), kIsGame);
  EXPECT_EQ(error_of("sys_close", 14), kWindowsPart);
  EXPECT_EQ(error_of("sys_pause", 11), kNeededByGame);
  // Refused commands reach the process port with no call at all and create no record.
  EXPECT_TRUE(port.transcript().empty());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Paused, FileMirrorsTheRegistry) {
  // Start-up recovery is what sets the record's path; without it nothing is written to disk (see
  // NothingIsWrittenBeforeStartUpSetsThePath).
  recover_paused_at_startup(app);
  ASSERT_TRUE(invoke("sys_pause", 10));
  EXPECT_EQ(port.suspend_count(10), 1);
  // The record is compact JSON with pid before exe, and holds exactly the current registry.
  EXPECT_EQ(slurp(file), R"([{"pid":10,"exe":"onedrive.exe"}])");

  ASSERT_TRUE(invoke("sys_pause", 11));
  auto entries = parse_frozen(slurp(file).value_or(""));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
  EXPECT_EQ(app.proc.paused.ids(), (std::set<std::uint32_t>{10, 11}));

  ASSERT_TRUE(invoke("sys_resume", 10));
  EXPECT_EQ(slurp(file), R"([{"pid":11,"exe":"steam.exe"}])");
  ASSERT_TRUE(invoke("sys_resume", 11));
  EXPECT_FALSE(fs::exists(file));  // the last one gone: no file
  EXPECT_EQ(port.suspend_count(10), 0);
  EXPECT_EQ(port.suspend_count(11), 0);
}

TEST_F(Paused, PausingTwiceSuspendsOnce) {
  recover_paused_at_startup(app);
  ASSERT_TRUE(invoke("sys_pause", 10));
  // The second pause does not suspend again, so the count stays at 1 and a single resume brings it
  // to 0.
  ASSERT_TRUE(invoke("sys_pause", 10));
  EXPECT_EQ(port.suspend_count(10), 1);
  ASSERT_TRUE(invoke("sys_resume", 10));
  EXPECT_EQ(port.suspend_count(10), 0);  // one resume lets it run again
}

TEST_F(Paused, ResumeAndCloseEdges) {
  recover_paused_at_startup(app);
  // Never paused by us: resumed anyway, and fine.
  EXPECT_TRUE(invoke("sys_resume", 15));
  EXPECT_EQ(port.transcript().back(), "resume 15");

  // A failed resume still forgets the process.
  ASSERT_TRUE(invoke("sys_pause", 10));
  // Makes the next resume of pid 10 fail at the OS step.
  port.action_results[10] = ProcessActionResult::Failed;
  EXPECT_EQ(error_of("sys_resume", 10), kResumeFailed);
  // The failed process is dropped from the registry anyway, and the file goes with the last entry.
  EXPECT_TRUE(app.proc.paused.ids().empty());
  EXPECT_FALSE(fs::exists(file));
  port.action_results.clear();

  // A paused process is closed without being resumed first.
  ASSERT_TRUE(invoke("sys_pause", 15));
  ASSERT_TRUE(invoke("sys_close", 15));
  // Closing a paused process terminates it straight away, with no resume call before it.
  EXPECT_EQ(port.transcript().back(), "terminate 15");
  EXPECT_EQ(port.find(15), nullptr);
  EXPECT_TRUE(app.proc.paused.ids().empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(error_of("sys_close", 15), kAlreadyClosed);
}

TEST_F(Paused, OsFailuresBecomeTheirTexts) {
  struct Case {
    const char* command;
    ProcessActionResult result;
    const char* want;
  } cases[] = {
      {"sys_pause", ProcessActionResult::CannotOpen, kNoAccess},
      {"sys_pause", ProcessActionResult::Failed, kSuspendFailed},
      {"sys_resume", ProcessActionResult::CannotOpen, kNoAccess},
      {"sys_resume", ProcessActionResult::Failed, kResumeFailed},
      {"sys_close", ProcessActionResult::CannotOpen, kNoAccess},
      {"sys_close", ProcessActionResult::Failed, kCloseFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(static_cast<int>(c.result)));
    // Pid 15 is never paused successfully here, so each failure, pause included, must leave the
    // registry empty.
    port.action_results[15] = c.result;
    EXPECT_EQ(error_of(c.command, 15), c.want);
    EXPECT_TRUE(app.proc.paused.ids().empty());  // a failed pause records nothing
  }
}

TEST_F(Paused, NothingIsWrittenBeforeStartUpSetsThePath) {
  // Without start-up recovery the pause is kept in memory only; the data folder is never created.
  ASSERT_TRUE(invoke("sys_pause", 10));
  EXPECT_FALSE(fs::exists(dir / "app.trelk.client"));
  EXPECT_EQ(app.proc.paused.ids().size(), 1u);
}

TEST_F(Paused, RecoveryResumesWhatStillRunsUnderTheSameName) {
  // pid 10 still runs onedrive.exe, 15 now runs another program, 77 is gone, and 11 has an extra
  // member. Member order and unknown members are tolerated.
  spit(file, R"([{"pid":10,"exe":"onedrive.exe"},{"exe":"dropbox.exe","pid":15},)"
             R"({"pid":77,"exe":"gone.exe"},{"pid":11,"exe":"steam.exe","extra":1}])");
  recover_paused_at_startup(app);
  // 15 now runs mytool.exe: left alone. 77 is gone.
  EXPECT_EQ(port.transcript(), (std::vector<std::string>{"resume 10", "resume 11"}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(app.proc.paused.ids().empty());  // resumed, not registered again
  ASSERT_TRUE(invoke("sys_pause", 10));        // and the path is now set
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(Paused, RecoveryDeletesAnUnreadableRecord) {
  // Not JSON, a missing exe, a negative pid, an object instead of an array, and a repeated member
  // each make the whole record unreadable. It is deleted without resuming anything, even the valid
  // pid 10.
  for (const char* text :
       {"not json", R"([{"pid":10}])", R"([{"pid":-1,"exe":"a"}])",
        R"({"pid":10,"exe":"onedrive.exe"})", R"([{"pid":10,"exe":"onedrive.exe","pid":10}])"}) {
    SCOPED_TRACE(text);
    spit(file, text);
    // Calls the recovery step directly with the port, the registry and the file path.
    recover_paused(port, app.proc, file);
    EXPECT_TRUE(port.transcript().empty());
    EXPECT_FALSE(fs::exists(file));
  }
}

TEST_F(Paused, ExitResumesEverythingAndDeletesTheRecord) {
  recover_paused_at_startup(app);
  ASSERT_TRUE(invoke("sys_pause", 10));
  ASSERT_TRUE(invoke("sys_pause", 15));
  // Start-up registers a shutdown step under this name; running shutdown resumes every paused
  // process and removes the record.
  auto names = app.shutdown.names();
  EXPECT_NE(std::find(names.begin(), names.end(), "resume paused"), names.end());
  app.shutdown.run();
  EXPECT_EQ(port.suspend_count(10), 0);
  EXPECT_EQ(port.suspend_count(15), 0);
  EXPECT_TRUE(app.proc.paused.ids().empty());
  EXPECT_FALSE(fs::exists(file));
}

// A one-shot run must not lose a pause: it takes the record over, keeps its own
// pauses at exit, and a later one-shot run can undo them.
TEST_F(Paused, OneShotRunsHandTheRecordOn) {
  // Adopting checks each entry against the live table without resuming: 11 still runs steam.exe,
  // but 15 runs another program and is dropped.
  spit(file, R"([{"pid":11,"exe":"steam.exe"},{"pid":15,"exe":"other.exe"}])");
  adopt_paused_record(app);
  EXPECT_TRUE(port.transcript().empty());                       // adopting resumes nothing
  EXPECT_EQ(slurp(file), R"([{"pid":11,"exe":"steam.exe"}])");  // the stale entry is dropped
  ASSERT_TRUE(invoke("sys_pause", 10));
  app.shutdown.run();
  // A one-shot run's shutdown leaves its pauses in place, and the record now lists both 11 and 10.
  EXPECT_EQ(port.suspend_count(10), 1);  // still paused after exit
  auto entries = parse_frozen(slurp(file).value_or(""));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);

  // A second App on the same fake platform reads the record back. Resuming both entries empties
  // it, and its shutdown leaves no file.
  WorkerPool pool2;
  App next(fake.platform, pool2);
  install_commands(next);
  adopt_paused_record(next);
  ASSERT_TRUE(next.dispatcher.invoke_and_wait("sys_resume", Json{{"pid", 10}}));
  ASSERT_TRUE(next.dispatcher.invoke_and_wait("sys_resume", Json{{"pid", 11}}));
  next.shutdown.run();
  EXPECT_FALSE(fs::exists(file));
}

TEST(PausedRecord, WritesPidBeforeExeAndEscapes) {
  // The largest 32-bit pid is written in full, quotes in names are escaped, and non-ASCII names
  // are written as raw UTF-8.
  EXPECT_EQ(frozen_to_text({}), "[]");
  EXPECT_EQ(frozen_to_text({{4294967295u, "a \"b\".exe"}, {7, "яндекс.exe"}}),
            R"([{"pid":4294967295,"exe":"a \"b\".exe"},{"pid":7,"exe":"яндекс.exe"}])");
  auto back = parse_frozen(frozen_to_text({{4294967295u, "a \"b\".exe"}}));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].pid, 4294967295u);
  EXPECT_EQ((*back)[0].exe, "a \"b\".exe");
}

// A case map of a few letters, enough to drive the rules that are not one-to-one.
char32_t test_lower(char32_t c) {
  // U+03A2 is skipped in both maps; the last Greek sigma below is lower-cased by lower_full's
  // final-sigma rule, not by this map.
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;  // Greek capitals
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;                // Cyrillic capitals
  // Maps to a plain 'i' only; the expected two-character result shows lower_full adds the
  // combining dot itself.
  if (c == 0x130) return 'i';
  return c;
}
char32_t test_upper(char32_t c) {
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  return c;
}

TEST(ExeNames, FullLowerCasing) {
  CaseMap map{test_lower, test_upper};
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"STEAM.EXE", "steam.exe"},
      {"ЯНДЕКС.EXE", "яндекс.exe"},
      {"İ.EXE", "i̇.exe"},            // capital I with dot: two characters
      {"ΟΔΟΣ", "οδος"},              // final sigma at the end of a word
      {"ΟΔΟΣ-2.EXE", "οδος-2.exe"},  // ... before a non-letter
      {"ΟΔΟΣ.EXE", "οδοσ.exe"},      // ... but a dot does not end the word
      {"ΣΑ", "σα"},
      {"A\xff.EXE", "a\xef\xbf\xbd.exe"},  // invalid byte -> U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lower_full(c.in, map), c.want);
  }
}

// A valid surrogate pair becomes one four-byte UTF-8 character, and each lone surrogate, high or
// low, becomes U+FFFD in place.
TEST(ExeNames, Utf16WithLoneSurrogates) {
  EXPECT_EQ(utf16_to_utf8_lossy(u"cs2.exe"), "cs2.exe");
  EXPECT_EQ(utf16_to_utf8_lossy(u"\u042f.exe"), "Я.exe");
  EXPECT_EQ(utf16_to_utf8_lossy(u"\U0001F600"), "\xf0\x9f\x98\x80");
  std::u16string lone = u"a";
  lone += char16_t(0xD800);
  lone += u"b";
  lone += char16_t(0xDC00);
  EXPECT_EQ(utf16_to_utf8_lossy(lone),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd");
}

}  // namespace
}  // namespace trelk
