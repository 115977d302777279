// The resource report: grouping, titles, rate arithmetic, filter, order and cut.
#include <gtest/gtest.h>

#include <set>

#include "platform/fake/fake_process.hpp"
#include "sys/known_exes.hpp"
#include "sys/paused.hpp"
#include "sys/resources.hpp"

namespace trelk {
namespace {

using namespace std::chrono_literals;

// CPU times and machine times in these tests share this unit, so 5 * kSecond is five seconds of
// CPU and 1e5 is a hundredth of a second.
constexpr std::uint64_t kSecond = 10'000'000;  // 100-ns units
// 1,048,576 bytes; used for both working-set sizes and cumulative I/O bytes, so 3 * kMiB of I/O
// over 2 s is 1536 KiB/s.
constexpr std::uint64_t kMiB = 1 << 20;

// Each test gets a fresh fake process table, paused registry and sampler; the sampler keeps the
// previous counters between calls, so rates only appear from the second sample() on.
class Resources : public ::testing::Test {
 protected:
  ResourceReport sample() { return sys_resources(port, paused, sampler); }
  // Linear search by group key; returns nullptr when the group was filtered out of the report,
  // which is why callers assert non-null before dereferencing.
  const ProcEntry* row(const ResourceReport& r, const std::string& key) {
    for (const auto& e : r.procs) {
      if (e.key == key) return &e;
    }
    return nullptr;
  }
  // Counters are {cpu_time, io_bytes, working_set}: a new process starts with no CPU or I/O and
  // only the given memory, and the reference lets a test adjust it afterwards.
  FakeProcess& add(std::uint32_t pid, std::string exe, std::uint64_t mem = 0) {
    auto& p = port.add(pid, std::move(exe));
    p.counters = {0, 0, mem};
    return p;
  }

  FakeProcesses port;
  PausedRegistry paused;
  ResourceSampler sampler;
};

// The checks imply that table lookups match lower-case executable names only, that no row is left
// in the Program category, and that a launcher is named only on Launcher or Game rows.
TEST(KnownExes, TableIsWellFormed) {
  std::set<std::string_view> seen;
  for (const auto& row : KNOWN_EXES) {
    SCOPED_TRACE(std::string(row.exe));
    EXPECT_TRUE(seen.insert(row.exe).second) << "listed twice";
    EXPECT_NE(row.category, ProcCategory::Program);
    for (char c : row.exe) EXPECT_FALSE(c >= 'A' && c <= 'Z');
    EXPECT_TRUE(row.launcher.empty() || row.category == ProcCategory::Launcher ||
                row.category == ProcCategory::Game);
  }
  // Pinning both ends catches rows added or dropped at either edge of the table.
  EXPECT_EQ(KNOWN_EXES.front().exe, "qbittorrent.exe");
  EXPECT_EQ(KNOWN_EXES.back().exe, "aces");
}

// Names outside the table lose only a trailing ".exe": "archive.exe.bak" is kept whole and ".exe"
// alone becomes the empty string.
TEST(KnownExes, DisplayName) {
  struct Case {
    const char* exe;
    const char* want;
  } cases[] = {
      {"yandexdisk2.exe", "Яндекс Диск"},
      {"project8.exe", "Deadlock"},
      {"mytool.exe", "mytool"},
      {"mytool", "mytool"},
      {"archive.exe.bak", "archive.exe.bak"},
      {".exe", ""},
      {"Steam.exe", "Steam"},  // not lower-case: not the table's row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(display_name(c.exe), c.want);
  }
}

// Each of the three chrome.exe processes is under the 200 MiB memory bar, but together they make
// 240 MiB, so the bar is applied to the group total.
TEST_F(Resources, GroupsAndClassifiesByExecutable) {
  add(101, "chrome.exe", 100 * kMiB);
  add(102, "chrome.exe", 80 * kMiB);
  add(103, "chrome.exe", 60 * kMiB);
  add(200, "mytool.exe", 300 * kMiB);
  add(300, "cs2.exe", 2000 * kMiB);
  add(400, "svchost.exe", 250 * kMiB);
  add(500, "steam.exe", 210 * kMiB);
  auto r = sample();

  struct Want {
    const char* key;
    const char* title;
    const char* kind;
    bool system;
    bool locked;
  } wants[] = {
      {"chrome.exe", "Google Chrome — браузер", "browser", false, false},
      {"mytool.exe", "mytool — программа", "other", false, false},
      {"cs2.exe", "Counter-Strike 2 — игра", "other", false, true},
      {"svchost.exe", "Службы Windows — обновления Windows", "update", true, true},
      {"steam.exe", "Steam — лаунчер, загрузки", "launcher", false, false},
  };
  ASSERT_EQ(r.procs.size(), std::size(wants));
  for (const auto& w : wants) {
    SCOPED_TRACE(w.key);
    auto e = row(r, w.key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->name, w.key);
    EXPECT_EQ(e->title, w.title);
    EXPECT_EQ(e->kind, w.kind);
    EXPECT_EQ(e->system, w.system);
    EXPECT_EQ(e->locked, w.locked);
    EXPECT_FALSE(e->paused);
  }
  auto chrome = row(r, "chrome.exe");
  // pids are listed in the order the processes were met.
  EXPECT_EQ(chrome->pids, (std::vector<std::uint32_t>{101, 102, 103}));
  EXPECT_EQ(chrome->mem_mb, 240);
}

// a.exe has no memory, so on the first sample, with no earlier counters to subtract, nothing puts
// it over any bar.
TEST_F(Resources, FirstSampleHasNoRatesThenRatesFollowTheClock) {
  port.cpus = 4;
  // With fields read as {idle, kernel, user}, the expected loads here and in MachineCpu match busy
  // = (Δkernel + Δuser − Δidle) / (Δkernel + Δuser).
  port.times = MachineTimes{60 * kSecond, 80 * kSecond, 20 * kSecond};
  add(10, "a.exe").counters = {5 * kSecond, 1000, 0};
  add(11, "a.exe").counters = {1 * kSecond, 0, 0};
  auto first = sample();
  EXPECT_TRUE(first.procs.empty());  // nothing measured, nothing big
  EXPECT_EQ(first.cpu, 0);
  EXPECT_EQ(first.disk_kbps, 0);

  // 2 s later on 4 processors: 1 s + 0.5 s of CPU is 1.5 / 8 = 18.75 % of the
  // machine; 3 MiB read is 1536 KiB/s. Machine: 2 s of 8 busy out of 8.
  port.advance(2s);
  port.find(10)->counters = {6 * kSecond, 1000 + 3 * kMiB, 0};
  port.find(11)->counters = {1 * kSecond + kSecond / 2, 0, 0};
  port.times = MachineTimes{66 * kSecond, 86 * kSecond, 22 * kSecond};
  auto second = sample();
  // Both processes are a.exe, so their CPU and disk rates are summed into one row.
  ASSERT_EQ(second.procs.size(), 1u);
  EXPECT_DOUBLE_EQ(second.procs[0].cpu, 18.8);  // 18.75 rounded half away from zero
  EXPECT_DOUBLE_EQ(second.procs[0].disk_kbps, 1536);
  EXPECT_DOUBLE_EQ(second.cpu, 25.0);  // busy 2 of total 8
  EXPECT_DOUBLE_EQ(second.disk_kbps, 1536);
}

// Cumulative counters falling from 9 s to 1 s must give a zero rate, not an unsigned wrap-around;
// the row is still listed because of its 300 MiB.
TEST_F(Resources, CountersThatGoBackwardsGiveZero) {
  auto& p = add(10, "a.exe", 300 * kMiB);
  p.counters.cpu_time = 9 * kSecond;
  p.counters.io_bytes = 9 * kMiB;
  sample();
  port.advance(1s);
  port.find(10)->counters = {1 * kSecond, 0, 300 * kMiB};  // the id now belongs to a new process
  auto r = sample();
  ASSERT_EQ(r.procs.size(), 1u);
  EXPECT_EQ(r.procs[0].cpu, 0);
  EXPECT_EQ(r.procs[0].disk_kbps, 0);
}

TEST_F(Resources, MachineCpu) {
  struct Case {
    const char* name;
    MachineTimes before, after;
    double want;
  } cases[] = {
      {"half busy", {10, 20, 0}, {15, 30, 0}, 50.0},
      // Total not advanced: divide by 1, then clamp.
      {"total stuck", {10, 20, 0}, {5, 20, 0}, 100.0},
      {"idle above total", {50, 20, 0}, {60, 30, 0}, 0.0},
      {"one decimal", {0, 0, 0}, {2, 3, 0}, 33.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sampler per case, so the first call only seeds it and the second gives the case's
    // rate.
    ResourceSampler fresh;
    port.times = c.before;
    sys_resources(port, paused, fresh);
    port.advance(1s);
    port.times = c.after;
    EXPECT_DOUBLE_EQ(sys_resources(port, paused, fresh).cpu, c.want);
  }
}

// Read together, the cases keep a row when any one raw value reaches its bar (CPU 0.5 %, memory
// 200 MiB, disk 200 KiB/s), compare before rounding (199.5 MiB is dropped although it would round
// to 200), and report CPU to one decimal and memory and disk as whole numbers.
TEST_F(Resources, RowFilterAndRounding) {
  // Rates over exactly 1 s on one processor: cpu ticks of 1e5 are 1 %.
  struct Case {
    const char* name;
    std::uint64_t cpu_ticks;
    std::uint64_t mem;
    std::uint64_t io;
    bool kept;
    double cpu, mem_mb, disk;
  } cases[] = {
      {"all just below", 49'000, 199 * kMiB, 199 * 1024, false, 0, 0, 0},
      {"cpu at 0.5", 50'000, 0, 0, true, 0.5, 0, 0},
      {"cpu 0.25 up", 25'000, 300 * kMiB, 0, true, 0.3, 300, 0},
      {"memory at 200", 0, 200 * kMiB, 0, true, 0, 200, 0},
      {"memory half", 0, 200 * kMiB + kMiB / 2, 0, true, 0, 201, 0},
      {"memory 199.5 is below", 0, 199 * kMiB + kMiB / 2, 0, false, 0, 0, 0},
      {"disk at 200", 0, 0, 200 * 1024, true, 0, 0, 200},
      {"disk half", 0, 0, 200 * 1024 + 512, true, 0, 0, 201},
  };
  port.cpus = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate fake per case, so no earlier case's process or counters carry over.
    FakeProcesses one;
    one.cpus = 1;
    one.add(50, "x.exe").counters = {0, 0, c.mem};
    ResourceSampler fresh;
    sys_resources(one, paused, fresh);
    one.advance(1s);
    one.find(50)->counters = {c.cpu_ticks, c.io, c.mem};
    auto r = sys_resources(one, paused, fresh);
    ASSERT_EQ(r.procs.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_DOUBLE_EQ(r.procs[0].cpu, c.cpu);
    EXPECT_DOUBLE_EQ(r.procs[0].mem_mb, c.mem_mb);
    EXPECT_DOUBLE_EQ(r.procs[0].disk_kbps, c.disk);
  }
}

// The second argument is the number of decimals kept; halves round away from zero for either sign.
TEST(Rounding, HalvesGoAwayFromZero) {
  EXPECT_EQ(round_half_away(2.5, 0), 3);
  EXPECT_EQ(round_half_away(-2.5, 0), -3);
  EXPECT_EQ(round_half_away(0.25, 1), 0.3);
  EXPECT_EQ(round_half_away(0.24, 1), 0.2);
  EXPECT_EQ(round_half_away(99.95, 1), 100.0);
}

// 45 groups on one processor over 1 s; groups i, i+15 and i+30 share a load, so p14, p29 and p44
// tie at 15 % and head the list in the order they were added.
TEST_F(Resources, KeepsTheFortyBusiestInStableOrder) {
  port.cpus = 1;
  for (std::uint32_t i = 0; i < 45; ++i) add(100 + i, "p" + std::to_string(i) + ".exe");
  sample();
  port.advance(1s);
  // Group i uses (i % 15 + 1) %: ties across groups show the order they were met in.
  for (std::uint32_t i = 0; i < 45; ++i) {
    port.find(100 + i)->counters.cpu_time = (i % 15 + 1) * 100'000;
  }
  auto r = sample();
  ASSERT_EQ(r.procs.size(), kMaxResourceRows);
  EXPECT_EQ(r.procs[0].key, "p14.exe");
  EXPECT_EQ(r.procs[1].key, "p29.exe");
  EXPECT_EQ(r.procs[2].key, "p44.exe");
  for (std::size_t i = 1; i < r.procs.size(); ++i) EXPECT_GE(r.procs[i - 1].cpu, r.procs[i].cpu);
  // The five dropped are those at 1 %, 1 %, 1 % and two of the three at 2 %.
  EXPECT_EQ(r.procs.back().cpu, 2.0);
  // p1, p16 and p31 are at 2 %; only one fits in the cut, and it is p1 because it was met first.
  EXPECT_EQ(r.procs.back().key, "p1.exe");
}

// Only pid 20 of dropbox.exe is paused, so its group is not marked paused; the group is still
// listed because of its 500 MiB.
TEST_F(Resources, PausedFlagNeedsEveryProcessOfTheGroup) {
  add(10, "onedrive.exe");
  add(20, "dropbox.exe", 500 * kMiB);
  add(21, "dropbox.exe");
  add(30, "telegram.exe");  // idle and not paused: not listed
  paused.insert(10, "onedrive.exe");
  paused.insert(20, "dropbox.exe");
  auto r = sample();
  ASSERT_EQ(r.procs.size(), 2u);
  ASSERT_NE(row(r, "onedrive.exe"), nullptr);
  EXPECT_TRUE(row(r, "onedrive.exe")->paused);  // listed although it uses nothing
  ASSERT_NE(row(r, "dropbox.exe"), nullptr);
  EXPECT_FALSE(row(r, "dropbox.exe")->paused);
}

// Dropped here are pids 0 and 4, the sampler's own pid, three named system entries and a process
// that cannot be opened. Pid 54, whose memory read failed, stays in the group but adds nothing, so
// the 300 MiB comes from pid 55 alone.
TEST_F(Resources, LeavesOutWhatIsNeverListedOrCannotBeOpened) {
  port.self = 777;
  for (std::uint32_t pid : {0u, 4u, 777u}) add(pid, "big.exe", 900 * kMiB);
  add(50, "system idle process", 900 * kMiB);
  add(51, "registry", 900 * kMiB);
  add(52, "memory compression", 900 * kMiB);
  add(53, "secret.exe", 900 * kMiB).openable = false;
  add(54, "big.exe", 900 * kMiB).counters.working_set.reset();  // memory call failed
  add(55, "big.exe", 300 * kMiB);
  auto r = sample();
  ASSERT_EQ(r.procs.size(), 1u);
  EXPECT_EQ(r.procs[0].pids, (std::vector<std::uint32_t>{54, 55}));
  EXPECT_EQ(r.procs[0].mem_mb, 300);
}

TEST_F(Resources, FailedSnapshotStillReportsTheMachine) {
  add(10, "big.exe", 900 * kMiB);
  port.snapshot_fails = true;
  // Read as {total, available}: used is 16 GiB − 4 GiB − 12345 bytes, just under 12288 MiB, and
  // the right shift by 20 drops the fraction to 12287.
  port.mem = MemoryStatus{16ull << 30, (4ull << 30) + 12345};
  auto r = sample();
  EXPECT_TRUE(r.procs.empty());
  EXPECT_EQ(r.mem_total_mb, 16384);
  EXPECT_EQ(r.mem_used_mb, 12287);  // shifted, not rounded
}

// Members come out in sorted key order, and every number, even a whole one, is written with a
// decimal point.
TEST_F(Resources, JsonNumbersAreFloatingPoint) {
  add(10, "chrome.exe", 300 * kMiB);
  port.mem = MemoryStatus{16ull << 30, 8ull << 30};
  auto text = to_text(to_json(sample()));
  EXPECT_EQ(text,
            "{\"cpu\":0.0,\"diskKBps\":0.0,\"memTotalMb\":16384.0,\"memUsedMb\":8192.0,"
            "\"procs\":[{\"cpu\":0.0,\"diskKBps\":0.0,\"key\":\"chrome.exe\",\"kind\":"
            "\"browser\",\"locked\":false,\"memMb\":300.0,\"name\":\"chrome.exe\",\"paused\":"
            "false,\"pids\":[10],\"system\":false,\"title\":\"Google Chrome — браузер\"}]}");
}

}  // namespace
}  // namespace trelk
