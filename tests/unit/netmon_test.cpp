// The network monitor's portable half: the event callback, the run state with its
// back-off, learning, the counters reply, and the per-process rates.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "netmon/monitor.hpp"
#include "netmon/net_processes.hpp"
#include "netmon/trace_properties.hpp"
#include "platform/fake/fake_process.hpp"
#include "platform/fake/fake_trace.hpp"

namespace trelk {
namespace {

using namespace std::chrono_literals;

// Builds an event payload in the layout the tests feed to the monitor: the pid, then the byte
// count, each as four little-endian bytes, then any address bytes. For example, pid 77 with 500
// bytes starts 4D 00 00 00 F4 01 00 00.
std::vector<std::uint8_t> payload(std::uint32_t pid, std::uint32_t bytes,
                                  std::vector<std::uint8_t> address = {}) {
  std::vector<std::uint8_t> out;
  for (auto v : {pid, bytes}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  out.insert(out.end(), address.begin(), address.end());
  return out;
}

// Passes the whole payload with its true length to record_event. It is used by the tests that do
// not probe short or null buffers.
void feed(MonitorTables& t, std::uint16_t id, const std::vector<std::uint8_t>& data) {
  t.record_event(id, data.data(), data.size());
}

// Checks the condition every 2 ms for up to 5 s, because the consumer runs on its own thread and
// its effects show up later. The final check after the deadline lets a condition that became true
// during the last sleep still pass.
template <typename F>
bool eventually(F condition) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(2ms)) {
    if (condition()) return true;
  }
  return condition();
}

TEST(NetMonitorCallback, EventIdsAndPayloadSizes) {
  struct Case {
    const char* name;
    std::uint16_t id;
    std::size_t size;  // bytes of the payload actually handed over
    ByteTotals want;   // of pid 77
    bool learns;
  } cases[] = {
      {"tcp4 sent", 10, 12, {0, 500}, true},
      {"tcp4 received", 11, 12, {500, 0}, false},
      {"tcp6 sent", 26, 12, {0, 500}, false},
      {"tcp6 received", 27, 8, {500, 0}, false},
      {"udp4 sent", 42, 12, {0, 500}, true},
      {"udp4 received", 43, 12, {500, 0}, false},
      {"udp6 sent", 58, 12, {0, 500}, false},
      {"udp6 received", 59, 8, {500, 0}, false},
      {"foreign id", 12, 12, {}, false},
      {"empty payload", 42, 0, {}, false},
      {"7 bytes", 42, 7, {}, false},
      {"8 bytes: counted, no address", 42, 8, {0, 500}, false},
      {"11 bytes: counted, no address", 10, 11, {0, 500}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorTables t;
    t.watch({77});
    auto data = payload(77, 500, {198, 18, 0, 10});
    // A zero size passes a null pointer, so an empty event must be handled without touching the
    // buffer.
    t.record_event(c.id, c.size ? data.data() : nullptr, c.size);
    auto counters = t.counters();
    // A dropped event must leave no entry at all, not a zero entry for pid 77. ByteTotals holds
    // received first and sent second.
    if (c.want == ByteTotals{}) {
      EXPECT_TRUE(counters.empty());
    } else {
      EXPECT_EQ(counters[77], c.want);
    }
    EXPECT_EQ(t.learned(),
              c.learns ? std::vector<std::string>{"198.18.0.10"} : std::vector<std::string>{});
  }
}

TEST(NetMonitorCallback, LearnsOnlyWatchedAndStopsAtTheCap) {
  MonitorTables t;
  t.watch({5, 6});
  feed(t, 42, payload(9, 10, {1, 2, 3, 4}));  // not watched: counted only
  feed(t, 42, payload(5, 10, {10, 0, 0, 1}));
  feed(t, 42, payload(5, 10, {10, 0, 0, 1}));  // once
  feed(t, 10, payload(6, 10, {9, 9, 9, 9}));
  EXPECT_EQ(t.learned(), (std::vector<std::string>{"9.9.9.9", "10.0.0.1"}));
  EXPECT_EQ(t.counters()[9].sent, 10u);
  EXPECT_EQ(t.counters()[5].sent, 20u);

  // Feeds 5000 distinct addresses of the form 100.0.x.y for watched pid 5. Two addresses are
  // already learned, so the list fills after 4094 more: i = 4093 = 15 × 256 + 253 is the last to
  // fit, which gives 100.0.15.253.
  for (std::uint32_t i = 0; i < 5000; ++i) {
    feed(t, 42, payload(5, 1, {100, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)}));
  }
  EXPECT_EQ(t.learned().size(), kLearnedLimit);
  EXPECT_EQ(t.learned().back(), "100.0.15.253");  // 4094 learned from the loop, then full

  t.watch({});  // no game: everything learned is forgotten
  EXPECT_TRUE(t.learned().empty());
  // Counters survive the cleared watch list: 20 bytes from before the loop plus one byte from each
  // of the 5000 loop events.
  EXPECT_EQ(t.counters()[5].sent, 20u + 5000u);
}

// Three received events of 0xFFFFFFFF bytes sum to 12,884,901,885. That is past the 32-bit range,
// so the totals must be kept in 64 bits.
TEST(NetMonitorCallback, TotalsAreSixtyFourBit) {
  MonitorTables t;
  for (int i = 0; i < 3; ++i) feed(t, 11, payload(1, 0xFFFFFFFFu));
  EXPECT_EQ(t.counters()[1].received, 3ull * 0xFFFFFFFFu);
}

// The monitor reads time through a lambda over the clock member, so tests move time just by adding
// to it. Members are built in declaration order, so clock and trace exist before monitor takes the
// trace and the lambda.
class Monitor : public ::testing::Test {
 protected:
  Monitor() : monitor(trace, [this] { return clock; }) {}
  std::chrono::steady_clock::time_point clock{};
  FakeTrace trace;
  NetMonitor monitor;
};

TEST_F(Monitor, StartsOnceAndCountsThroughTheConsumer) {
  EXPECT_EQ(monitor.ensure_running(), std::nullopt);
  // A second ensure_running while the monitor is running must not start it again; the transcript
  // below shows a single start.
  EXPECT_EQ(monitor.ensure_running(), std::nullopt);
  trace.push(43, payload(300, 1200));
  // Waiting until the fake trace has handed over every pushed event makes the counter check
  // deterministic despite the consumer thread.
  ASSERT_TRUE(eventually([&] { return trace.drained(); }));
  auto counters = monitor.counters_snapshot();
  ASSERT_TRUE(counters);
  // Id 43 is a received event, so its 1200 bytes land in the first field.
  EXPECT_EQ(counters.value().at(300), (ByteTotals{1200, 0}));
  EXPECT_EQ(trace.transcript(), (std::vector<std::string>{"start", "enable", "open", "process"}));

  // Stopped from outside: the consumer closes, the state returns to Idle, and the
  // next request starts it again with the totals kept.
  monitor.stop_trace();
  ASSERT_TRUE(eventually([&] { return monitor.state() == RunState::Idle; }));
  counters = monitor.counters_snapshot();
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters.value().at(300).received, 1200u);
  EXPECT_EQ(monitor.state(), RunState::Running);
}

// Each row gets its own trace and monitor, so planned failures do not carry over between rows. A
// denied start or a denied enable reports kServiceNotRunning, while other codes report
// monitor_start_error with that code. A name clash stops the old session and retries once, and a
// second clash gives up. A failed enable stops the session it started. Every row ends in Failed.
TEST_F(Monitor, StartFailures) {
  struct Case {
    const char* name;
    std::vector<TraceStatus> start, enable;
    std::string want;
    std::vector<std::string> calls;
  } cases[] = {
      {"rights", {{TraceFailure::Denied, 5}}, {}, kServiceNotRunning, {"start"}},
      {"other code", {{TraceFailure::Other, 1450}}, {}, monitor_start_error(1450), {"start"}},
      {"name clash twice",
       {{TraceFailure::AlreadyExists, 183}, {TraceFailure::AlreadyExists, 183}},
       {},
       kServiceNotRunning,
       {"start", "stop", "start"}},
      {"enable fails: stopped",
       {},
       {{TraceFailure::Other, 87}},
       monitor_start_error(87),
       {"start", "enable", "stop"}},
      {"enable refused",
       {},
       {{TraceFailure::Denied, 1}},
       kServiceNotRunning,
       {"start", "enable", "stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTrace port;
    NetMonitor m(port, [this] { return clock; });
    for (auto s : c.start) port.plan_start(s);
    for (auto s : c.enable) port.plan_enable(s);
    EXPECT_EQ(m.ensure_running(), c.want);
    EXPECT_EQ(m.state(), RunState::Failed);
    EXPECT_EQ(port.transcript(), c.calls);
  }
  // The formatter puts the code into the message as given, even 0.
  EXPECT_EQ(monitor_start_error(0), "Не удалось запустить мониторинг сети (код 0)");
}

// One name clash followed by a start that succeeds: the stale session is stopped, and the second
// start goes on to enable, open and process with no error reported.
TEST_F(Monitor, StaleSessionIsReplaced) {
  trace.plan_start({TraceFailure::AlreadyExists, 183});
  EXPECT_EQ(monitor.ensure_running(), std::nullopt);
  EXPECT_EQ(trace.transcript(),
            (std::vector<std::string>{"start", "stop", "start", "enable", "open", "process"}));
}

// After a failed start the monitor waits 20 s before trying again. At 19 s, counters_snapshot and
// learn_snapshot both fail with kServiceNotRunning without calling start. At exactly 20 s a new
// start is made, and since only one failure was planned it succeeds.
TEST_F(Monitor, FailedStartWaitsTwentySeconds) {
  trace.plan_start({TraceFailure::Other, 31});
  EXPECT_EQ(monitor.ensure_running(), monitor_start_error(31));
  clock += 19s;
  EXPECT_EQ(monitor.counters_snapshot().error(), kServiceNotRunning);
  FakeProcesses none;
  EXPECT_EQ(monitor.learn_snapshot(none).error(), kServiceNotRunning);
  EXPECT_EQ(trace.transcript(), std::vector<std::string>{"start"});  // no second attempt
  clock += 1s;
  EXPECT_EQ(monitor.ensure_running(), std::nullopt);
  EXPECT_EQ(trace.transcript().at(1), "start");
}

// Opening the consumer fails on its own thread after ensure_running has already returned success,
// so the failure shows up only in the state. Later requests then get the same 20 s back-off as a
// failed start.
TEST_F(Monitor, ConsumerThatCannotOpenFailsTheNextRequests) {
  trace.plan_open({TraceFailure::Other, 5});
  EXPECT_EQ(monitor.ensure_running(), std::nullopt);
  ASSERT_TRUE(eventually([&] { return monitor.state() == RunState::Failed; }));
  EXPECT_EQ(monitor.ensure_running(), kServiceNotRunning);
  clock += 20s;
  EXPECT_EQ(monitor.ensure_running(), std::nullopt);
}

// The first learn_snapshot starts the monitor and returns an empty list. Only pid 40 goes on the
// watch list, so pid 41's address is counted but not learned. The IPv6 event, id 58, still adds to
// pid 40's sent bytes, 100 + 100 = 200. Repeated snapshots return the same list, and once pid 40
// leaves the process table the list comes back empty.
TEST_F(Monitor, LearnWatchesRunningGamesOnly) {
  FakeProcesses procs;
  procs.add(40, "cs2.exe");
  procs.add(41, "chrome.exe");
  auto first = monitor.learn_snapshot(procs);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first.value().empty());
  trace.push(42, payload(40, 100, {198, 18, 0, 10}));
  trace.push(42, payload(41, 100, {198, 18, 0, 11}));
  trace.push(58, payload(40, 100, {198, 18, 0, 12}));  // IPv6: counted, not learned
  ASSERT_TRUE(eventually([&] { return trace.drained(); }));
  EXPECT_EQ(trace.last_watched(), std::vector<std::uint32_t>{40});
  EXPECT_EQ(monitor.learn_snapshot(procs).value(), std::vector<std::string>{"198.18.0.10"});
  EXPECT_EQ(monitor.learn_snapshot(procs).value(), std::vector<std::string>{"198.18.0.10"});
  EXPECT_EQ(monitor.counters_snapshot().value().at(40).sent, 200u);

  procs.table.erase(procs.table.begin());  // the game ended
  EXPECT_TRUE(monitor.learn_snapshot(procs).value().empty());
}

// The block must be exactly 248 bytes. Read as little-endian 32-bit words, only the six listed
// offsets may be non-zero, and each must hold the listed value. The word at offset 0 equals the
// block length, 248.
TEST(TraceProperties, BlockBytes) {
  auto b = trace_properties_block();
  auto at = [&](std::size_t i) {
    return std::uint32_t(b[i]) | b[i + 1] << 8 | b[i + 2] << 16 | std::uint32_t(b[i + 3]) << 24;
  };
  EXPECT_EQ(b.size(), 248u);
  std::map<std::size_t, std::uint32_t> want = {{0, 248},    {40, 1}, {44, 0x20000},
                                               {64, 0x100}, {68, 1}, {116, 120}};
  for (std::size_t i = 0; i < b.size(); i += 4) {
    SCOPED_TRACE(i);
    EXPECT_EQ(at(i), want.contains(i) ? want[i] : 0u);
  }
}

// --- rates ---

class Rates : public ::testing::Test {
 protected:
  // Samples at the fixture's current clock, with its process list, its paused set and its own pid
  // 900. Tests change those members and then call this.
  std::vector<NetRow> sample(const CounterMap& counters) {
    return rates.sample(counters, procs, kSelf, paused, clock);
  }
  // Returns the row for the pid, or null when the sample left that pid out.
  static const NetRow* find(const std::vector<NetRow>& rows, std::uint32_t pid) {
    for (const auto& r : rows) {
      if (r.pid == pid) return &r;
    }
    return nullptr;
  }
  static constexpr std::uint32_t kSelf = 900;
  NetRates rates;
  std::vector<ProcessEntry> procs = {{1, 0, "system"},       {4, 0, "system"},
                                     {900, 1, "trelk.exe"},  {100, 1, "cs2.exe"},
                                     {101, 1, "chrome.exe"}, {102, 1, "svchost.exe"}};
  std::set<std::uint32_t> paused;
  // The clock starts 100 s after its zero point; the first-sample test relies on this.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point{} + 100s;
};

// Rates are kilobits per second, computed as bytes × 8 / 1000 over the interval. 1,000,000 bytes
// in 2 s is 8000 kbit / 2 = 4000. 1999 bytes in 1 s is 15.992, truncated to 15. The 0.05 s gap is
// computed as 0.2 s, so 25,000 bytes is 200 kbit / 0.2 = 1000. A total that went down counts as no
// traffic in that direction, and a rate past the 32-bit range is clamped to 4294967295.
TEST_F(Rates, IntervalArithmetic) {
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;
    ByteTotals before, after;
    std::uint32_t down, up;
  } cases[] = {
      {"1 MB sent in 2 s", 2000ms, {0, 0}, {0, 1'000'000}, 0, 4000},
      {"0.05 s apart counts as 0.2 s", 50ms, {0, 0}, {25'000, 0}, 1000, 0},
      {"lower total (reused pid) gives 0", 1000ms, {5000, 9000}, {100, 9000 + 125'000}, 0, 1000},
      {"truncated", 1000ms, {0, 0}, {1999, 0}, 15, 0},
      {"clamped", 200ms, {0, 0}, {std::uint64_t(1) << 62, 0}, 4294967295u, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh NetRates per row keeps earlier rows' totals from becoming this row's baseline.
    NetRates fresh;
    fresh.sample({{100, c.before}}, procs, kSelf, paused, clock);
    auto rows = fresh.sample({{100, c.after}}, procs, kSelf, paused, clock + c.gap);
    const NetRow* row = find(rows, 100);
    if (c.down + c.up == 0) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->down_kbps, c.down);
    EXPECT_EQ(row->up_kbps, c.up);
  }
}

// With no earlier sample, the whole total counts as traffic since the clock's zero point, which
// the fixture sets 100 s back.
TEST_F(Rates, FirstSampleDividesByTheTimeSinceTheClocksZero) {
  auto rows = sample({{100, {0, 100'000'000}}});  // 800,000 kbit over 100 s
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].up_kbps, 8000u);
}

// A process stays listed while less than 8 s have passed since its totals last grew. Traffic
// arrives at +1 s; the process is still listed with rate 0 at +8 s, which is 7 s later, and is
// gone at +9 s, which is 8 s later.
TEST_F(Rates, QuietProcessStaysEightSecondsThenGoes) {
  sample({{100, {0, 0}}});
  clock += 1s;
  ASSERT_NE(find(sample({{100, {0, 1000}}}), 100), nullptr);
  clock += 7s;  // 7 s since its traffic: listed with rates 0
  auto rows = sample({{100, {0, 1000}}});
  ASSERT_NE(find(rows, 100), nullptr);
  EXPECT_EQ(find(rows, 100)->up_kbps, 0u);
  clock += 1s;
  EXPECT_EQ(find(sample({{100, {0, 1000}}}), 100), nullptr);
}

// Pids 4 and 102 are paused. The rows leave out pid 0, pid 1 (despite its traffic), pid 555 (no
// process entry) and the app's own pid 900. Active rows come first, busiest first. The paused rows
// 4 and 102 follow, even though pid 4's 5000 bytes beat pid 101's 1000, and pid 102 is listed with
// no counters at all.
TEST_F(Rates, WhoIsListed) {
  paused = {4, 102};
  // The empty first sample sets the baseline, so every counter in the second sample counts as new
  // traffic over 1 s.
  sample({});
  clock += 1s;
  CounterMap busy = {{0, {0, 5000}},      {1, {5000, 0}},   {4, {0, 5000}},  {kSelf, {0, 5000}},
                     {100, {5000, 5000}}, {101, {1000, 0}}, {555, {0, 5000}}};  // 555 ended
  auto rows = sample(busy);
  std::vector<std::uint32_t> pids;
  for (const auto& r : rows) pids.push_back(r.pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{100, 101, 4, 102}));
  const NetRow& game = rows[0];
  EXPECT_EQ(game.name, "cs2.exe");
  EXPECT_EQ(game.title, "Counter-Strike 2 — игра");
  EXPECT_EQ(game.kind, "other");
  EXPECT_TRUE(game.locked);
  EXPECT_FALSE(game.system);
  EXPECT_FALSE(game.paused);
  const NetRow& idle = rows[3];
  EXPECT_TRUE(idle.paused);
  EXPECT_TRUE(idle.system);
  EXPECT_EQ(idle.down_kbps + idle.up_kbps, 0u);
  // Pid 100 moved 5000 bytes each way in 1 s, which is 40 kbps each way. The expected JSON lists
  // its keys in alphabetical order.
  EXPECT_EQ(to_json(game).dump(),
            R"({"downKbps":40,"kind":"other","locked":true,"name":"cs2.exe","paused":false,)"
            R"("pid":100,"system":false,"title":"Counter-Strike 2 — игра","upKbps":40})");
}

// Pids 200 to 219 get sent totals in pairs: 218 and 219 get 10,000 bytes (80 kbps), 216 and 217
// get 9,000, and so on down. Only kMaxNetRows rows, 14, are kept, busiest first. Within each tied
// pair the lower pid stays first.
TEST_F(Rates, BusiestFourteenInStableOrder) {
  CounterMap counters;
  for (std::uint32_t pid = 200; pid < 220; ++pid) {
    procs.push_back({pid, 1, "p" + std::to_string(pid) + ".exe"});
    // Two processes per rate, so equal sums must keep their order.
    counters[pid] = {0, 1000u * ((pid - 200) / 2 + 1)};
  }
  sample({});
  clock += 1s;
  auto rows = sample(counters);
  ASSERT_EQ(rows.size(), kMaxNetRows);
  std::vector<std::uint32_t> pids;
  for (const auto& r : rows) pids.push_back(r.pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{218, 219, 216, 217, 214, 215, 212, 213, 210, 211, 208,
                                              209, 206, 207}));
}

// A counter is kept only if its key is a decimal pid within 32 bits and its value is an array
// whose first two elements are non-negative integers; extra elements are ignored, as with pid 13's
// [1,2,3]. Skipped: "x", the empty key, "-1", 4294967296 (one past the 32-bit maximum), a
// one-element array, a negative or fractional element, and a string value. 4294967295 itself is
// kept.
TEST(NetCounters, ReplyReading) {
  auto good = counters_from_reply(*parse_json(
      R"({"ok":true,"counters":{"12":[5,6],"13":[1,2,3],"x":[1,2],"4294967296":[1,2],"-1":[1,2],)"
      R"("14":[1],"15":[-1,2],"16":"1,2","17":[1.5,2],"":[1,2],"4294967295":[7,8]}})"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good.value(), (CounterMap{{12, {5, 6}}, {13, {1, 2}}, {4294967295u, {7, 8}}}));

  // A failed reply passes its error text through. A failed reply with no error text, or an "ok"
  // given as a string instead of a boolean, gives kServiceError.
  EXPECT_EQ(counters_from_reply(*parse_json(R"({"ok":false,"error":"нет"})")).error(), "нет");
  EXPECT_EQ(counters_from_reply(*parse_json(R"({"ok":false})")).error(), kServiceError);
  EXPECT_EQ(counters_from_reply(*parse_json(R"({"ok":"true","counters":{}})")).error(),
            kServiceError);
  // A counters array instead of an object is also a failure.
  EXPECT_FALSE(counters_from_reply(*parse_json(R"({"ok":true,"counters":[]})")));
  EXPECT_EQ(counters_to_json({{7, {1, 2}}}).dump(), R"({"counters":{"7":[1,2]}})");
}

// The service is asked first, with {"op":"counters"}. A service that answers, even with an error,
// is final: its error text is passed through and local counters are not read. Only when the
// service cannot be reached does elevation matter: an elevated caller reads counters in this
// process, otherwise the result is kServiceNotRunning.
TEST(NetProcesses, WhereTheCountersComeFrom) {
  FakeProcesses procs;
  procs.add(100, "cs2.exe");
  NetRates rates;
  int local_calls = 0;
  struct Case {
    const char* name;
    std::optional<Json> reply;
    bool elevated;
    std::string error;  // empty: rows
    int local;
  } cases[] = {
      {"service answers", *parse_json(R"({"ok":true,"counters":{"100":[0,1000]}})"), false, "", 0},
      {"service error", *parse_json(R"({"ok":false,"error":"сбой"})"), true, "сбой", 0},
      {"unreachable, not elevated", std::nullopt, false, kServiceNotRunning, 0},
      {"unreachable, elevated: in process", std::nullopt, true, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local_calls = 0;
    auto result = sys_net_processes(NetProcessesDeps{
        .service_call =
            [&](const Json& request) {
              EXPECT_EQ(request, Json({{"op", "counters"}}));
              return c.reply;
            },
        .elevated = [&] { return c.elevated; },
        .local_counters =
            [&] {
              ++local_calls;
              return Result<CounterMap>(CounterMap{{100, {0, 1000}}});
            },
        .processes = procs,
        .paused = [] { return std::set<std::uint32_t>{}; },
        .rates = rates,
    });
    EXPECT_EQ(local_calls, c.local);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error();
      // On success the rows come back as a JSON array.
      EXPECT_TRUE(result.value().is_array());
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace trelk
