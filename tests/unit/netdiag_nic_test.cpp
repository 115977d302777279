/*
 * Tests how a network adapter is tuned for power saving and put back. saving_target picks the
 * power-saving value for each property. nic_state lists those options and says whether they
 * already hold their targets. tune writes the targets through a FakeNic and returns a snapshot of
 * the old values, and restore checks that snapshot before writing it back. The fake's transcript
 * records a "read" line for each read and an "apply ..." line for each write, and the tests count
 * these lines to prove whether anything was written. The app commands send each request to the
 * service call first and run the routine in process only when that call gives no reply.
 */
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "net/nic.hpp"
#include "platform/fake/fake_platform.hpp"
#include "service/dispatch.hpp"

namespace trelk {
namespace {

// The display name is always the keyword plus " name", which is where expectations such as "*EEE
// name" come from. An empty valid list stands for a free-form property.
AdapterProperty prop(std::string keyword, std::string value, std::vector<std::string> valid = {},
                     std::vector<std::string> valid_display = {}) {
  return {keyword, keyword + " name", std::move(value), std::move(valid), std::move(valid_display)};
}

// The cases give these rules. The target is "0" when the list holds exactly "0" or is empty, and
// "00" does not count. For MIMO, the target is the registry value at the position of the display
// text starting "No SMPS", in any case. For roaming, it is the smallest value that fits 32 bits
// unsigned, written without its sign. *SpeedDuplex and *WakeOnMagicPacket never get a target.
TEST(NicTable, TargetPerKeyword) {
  struct Case {
    const char* name;
    AdapterProperty property;
    std::optional<std::string> want;
  };
  const std::vector<std::string> smps = {"Static SMPS", "Dynamic SMPS", "No SMPS"};
  // Worked example for "MIMO position, not registry text": "NO SMPS (always on)" is display entry
  // 0, so the target is valid[0], "9", not the current "7".
  const Case cases[] = {
      {"*EEE with 0 and 1", prop("*EEE", "1", {"0", "1"}), "0"},
      {"keywords compare in lower case", prop("*eee", "1", {"0", "1"}), "0"},
      {"free-form property", prop("*PacketCoalescing", "1"), "0"},
      {"list without 0", prop("*PacketCoalescing", "1", {"1", "2"}), std::nullopt},
      {"a list with 00 has no 0", prop("EnableGreenEthernet", "1", {"00", "1"}), std::nullopt},
      {"MIMO by the display value's position",
       prop("MIMOPowerSaveMode", "0", {"0", "1", "2"}, smps), "2"},
      {"MIMO position, not registry text",
       prop("MimoPowerSaveMode", "7", {"9", "7"}, {"NO SMPS (always on)", "Static"}), "9"},
      {"MIMO without No SMPS", prop("MIMOPowerSaveMode", "0", {"0", "1"}, {"Static", "Dynamic"}),
       std::nullopt},
      {"MIMO position beyond the values", prop("MIMOPowerSaveMode", "0", {"0", "1"}, smps),
       std::nullopt},
      {"roaming 1 to 5", prop("RoamAggressiveness", "3", {"1", "2", "3", "4", "5"}), "1"},
      {"roaming with a plus sign", prop("RoamAggressiveness", "7", {"+5", "7"}), "5"},
      {"roaming past 32 bits ignored", prop("RoamAggressiveness", "3", {"4294967296", "3"}), "3"},
      {"roaming at 32 bits", prop("RoamingAggressiveness", "x", {"4294967295"}), "4294967295"},
      {"roaming lone sign and words", prop("RoamAggressiveness", "1", {"+", "x", "-1"}),
       std::nullopt},
      {"any keyword with roam and aggress", prop("MyROAMAggressLevel", "2", {"2", "1"}), "1"},
      {"speed and duplex", prop("*SpeedDuplex", "0", {"0", "1"}), std::nullopt},
      {"wake on magic packet", prop("*WakeOnMagicPacket", "1", {"0", "1"}), std::nullopt},
  };
  // SCOPED_TRACE adds the case name to any failure message from the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(saving_target(c.property), c.want);
  }
}

// Only *EEE (1, with target 0) and the allow switch (Enabled) need a change. *SpeedDuplex has no
// target, and *PacketCoalescing is free-form and already at 0.
AdapterReading wired() {
  AdapterReading r;
  r.name = "Ethernet";
  r.description = "Intel(R) Ethernet Connection I219-V";
  r.props = {prop("*EEE", "1", {"0", "1"}), prop("*SpeedDuplex", "0", {"0", "1"}),
             prop("*PacketCoalescing", "0")};
  r.allow = "Enabled";
  return r;
}

TEST(NicState, ListsPowerSavingItemsInOrder) {
  // Options appear in reading order, with the @AllowTurnOff switch last. "saving" is true when the
  // current value equals the target. "tuned" is false here because *EEE is still 1.
  EXPECT_EQ(nic_state(wired()),
            (Json{{"adapter", "Intel(R) Ethernet Connection I219-V"},
                  {"kind", "ethernet"},
                  {"options",
                   {{{"keyword", "*EEE"}, {"name", "*EEE name"}, {"saving", true}},
                    {{"keyword", "*PacketCoalescing"},
                     {"name", "*PacketCoalescing name"},
                     {"saving", false}},
                    {{"keyword", "@AllowTurnOff"},
                     {"name", "Allow the computer to turn off this device"},
                     {"saving", true}}}},
                  {"tuned", false}}));
  // With no properties and no switch, the option list is empty and "tuned" stays false, so an
  // empty list does not count as tuned.
  AdapterReading bare;
  bare.is_wifi = true;
  auto state = nic_state(bare);
  EXPECT_EQ(state["kind"], "wifi");
  EXPECT_EQ(state["options"], Json::array());
  EXPECT_EQ(state["tuned"], false);
}

struct NicRoutines : testing::Test {
  FakeNic nic;
  // rfind with position 0 is a prefix test. It keeps the "apply" lines and drops the "read" line
  // that each routine logs first.
  std::vector<std::string> applies() {
    std::vector<std::string> out;
    for (const auto& line : nic.transcript()) {
      if (line.rfind("apply", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

TEST_F(NicRoutines, TuneThenRestorePutsEveryValueBack) {
  nic.adapter = wired();
  auto snapshot = tune(nic);
  ASSERT_TRUE(snapshot) << snapshot.error();
  // The snapshot holds the old values of only the entries that tune changed, and all the writes go
  // out in one apply call.
  EXPECT_EQ(to_json(snapshot.value()),
            (Json{{"adapter", "Ethernet"},
                  {"values",
                   {{{"keyword", "*EEE"}, {"value", "1"}},
                    {{"keyword", "@AllowTurnOff"}, {"value", "Enabled"}}}}}));
  EXPECT_EQ(applies(), std::vector<std::string>{"apply Ethernet *EEE=0 @AllowTurnOff=Disabled"});
  EXPECT_TRUE(nic_state(nic.adapter.value())["tuned"]);

  // restore returns nullopt on success.
  EXPECT_EQ(restore(nic, snapshot.value()), std::nullopt);
  EXPECT_EQ(nic.adapter.value().props[0].value, "1");
  EXPECT_EQ(nic.adapter.value().allow, "Enabled");

  // Applying the same state twice changes nothing the second time.
  ASSERT_TRUE(tune(nic));
  auto again = tune(nic);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again.value().values.empty());
  // Three applies: the first tune, the restore, and the tune just after it. The last tune finds
  // nothing to change, so it writes nothing.
  EXPECT_EQ(applies().size(), 3u);
}

// Everything already holds its target, so the snapshot is empty and no apply runs. An adapter with
// no properties and no switch value also writes nothing.
TEST_F(NicRoutines, NothingToChangeWritesNothing) {
  AdapterReading tuned = wired();
  tuned.props[0].value = "0";
  tuned.allow = "Disabled";
  nic.adapter = tuned;
  auto snapshot = tune(nic);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(to_json(snapshot.value()), (Json{{"adapter", "Ethernet"}, {"values", Json::array()}}));
  nic.adapter = AdapterReading{"Wi-Fi", "", {}, std::nullopt, true};
  ASSERT_TRUE(tune(nic));
  EXPECT_TRUE(applies().empty());
}

// Restore refuses values of seven digits and words such as "Medium" (see the restore cases). tune
// therefore skips any property whose old value could not be written back, and only the switch is
// changed.
TEST_F(NicRoutines, TuneLeavesAValueTheRestoreWouldRefuse) {
  AdapterReading r = wired();
  r.props[0].value = "1234567";  // seven digits: no restore could write it back
  r.props.push_back(prop("RoamAggressiveness", "Medium", {"1", "3"}));
  nic.adapter = r;
  auto snapshot = tune(nic);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(applies(), std::vector<std::string>{"apply Ethernet @AllowTurnOff=Disabled"});
  ASSERT_EQ(snapshot.value().values.size(), 1u);
  EXPECT_EQ(snapshot.value().values[0].keyword, "@AllowTurnOff");
}

// A failure partway through keeps the snapshot with both old values and adds the error text. The
// caller can still restore from it, because some values may already have changed.
TEST_F(NicRoutines, AFailedWriteKeepsTheRecordWhenSomethingMayHaveChanged) {
  nic.adapter = wired();
  nic.fail_at = 1;
  auto partial = tune(nic);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial.value().error, "Не удалось изменить настройки сетевой карты");
  EXPECT_EQ(to_json(partial.value())["values"].size(), 2u);
  EXPECT_EQ(to_json(partial.value())["error"], "Не удалось изменить настройки сетевой карты");
  // The record reads back for the restore.
  ASSERT_TRUE(read_nic_snapshot(to_json(partial.value())));

  // Refused before any write: plainly an error, there is nothing to put back.
  nic.adapter = wired();
  nic.fail_at = 0;
  // The flag set to true marks that nothing was touched, so tune returns a plain error and no
  // record.
  nic.failure = {"Нужны права администратора", true};
  auto refused = tune(nic);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Нужны права администратора");

  // A failed adapter read is passed through unchanged as the error of tune.
  nic.adapter = Result<AdapterReading>::failure("Сетевая карта не найдена");
  auto none = tune(nic);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Сетевая карта не найдена");
}

// restore always reads first, so the first transcript line is "read". It checks that the adapter
// name matches and that every entry is valid before it writes anything. Known keywords match in
// any case, but "@AllowTurnOff" must match exactly, and the switch value must be exactly Enabled
// or Disabled. A value passes with up to six digits or when empty. An empty snapshot succeeds
// without a write.
TEST_F(NicRoutines, RestoreChecksTheAdapterAndEveryEntryFirst) {
  struct Case {
    const char* name;
    NicSnapshot snapshot;
    std::optional<std::string> want;
    bool writes;
  };
  auto one = [](std::string keyword, std::string value) {
    // Each snapshot puts a valid *EEE entry first. A bad second entry must then stop the whole
    // restore, with no partial write of the first.
    return NicSnapshot{"Ethernet", {{"*EEE", "1"}, {std::move(keyword), std::move(value)}}, {}};
  };
  const Case cases[] = {
      {"another adapter", NicSnapshot{"Wi-Fi", {{"*EEE", "1"}}, {}},
       "Сетевая карта сменилась — восстанавливать нечего", false},
      {"nothing to restore", NicSnapshot{"Ethernet", {}, {}}, std::nullopt, false},
      {"a command after the value", one("*EEE", "1; Remove-Item C:\\"),
       "Неверные данные для восстановления", false},
      {"keyword outside the table", one("*SpeedDuplex", "0"), "Неверные данные для восстановления",
       false},
      {"seven digits", one("RoamAggressiveness", "1234567"), "Неверные данные для восстановления",
       false},
      {"a word other than Enabled or Disabled", one("@AllowTurnOff", "enabled"),
       "Неверные данные для восстановления", false},
      {"the switch's name in other case", one("@allowturnoff", "Enabled"),
       "Неверные данные для восстановления", false},
      {"six digits", one("roamaggressiveness", "123456"), std::nullopt, true},
      {"an empty value", one("MIMOPowerSaveMode", ""), std::nullopt, true},
      {"the switch", one("@AllowTurnOff", "Disabled"), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNic fresh;
    fresh.adapter = wired();
    EXPECT_EQ(restore(fresh, c.snapshot), c.want);
    const auto transcript = fresh.transcript();
    ASSERT_FALSE(transcript.empty());
    EXPECT_EQ(transcript.front(), "read");
    // Two lines mean the read plus exactly one apply.
    EXPECT_EQ(transcript.size() == 2, c.writes);
  }
}

// The reader requires a string "adapter" and an array "values" whose entries are objects with a
// string "keyword" and a string "value". Other members are ignored.
TEST(NicSnapshotReader, IsStrict) {
  struct Case {
    const char* name;
    const char* text;
    bool readable;
  };
  const Case cases[] = {
      {"whole", R"({"adapter":"Ethernet","values":[{"keyword":"*EEE","value":"1"}]})", true},
      {"extra members ignored", R"({"values":[],"adapter":"a","error":"x","more":{}})", true},
      {"adapter missing", R"({"values":[]})", false},
      {"values missing", R"({"adapter":"a"})", false},
      {"adapter a number", R"({"adapter":1,"values":[]})", false},
      {"values an object", R"({"adapter":"a","values":{}})", false},
      {"entry not an object", R"({"adapter":"a","values":["*EEE"]})", false},
      {"entry without value", R"({"adapter":"a","values":[{"keyword":"*EEE"}]})", false},
      {"value a number", R"({"adapter":"a","values":[{"keyword":"*EEE","value":1}]})", false},
      {"not an object", R"([])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The texts are all well-formed JSON, so the parse result is dereferenced without a check.
    EXPECT_EQ(read_nic_snapshot(*parse_json(c.text)).has_value(), c.readable);
  }
}

struct NicCommands : testing::Test {
  FakePlatform fake = make_fake_platform();
  WorkerPool pool;
  App app{fake.platform, pool};
  std::vector<Json> sent;
  void SetUp() override {
    install_commands(app);
    fake.nic->adapter = wired();
  }
  // Replaces the service call with one that records each request and returns a fixed reply.
  // nullopt stands for an unreachable service.
  void answer(std::optional<Json> reply) {
    app.service_call = [this, reply](const Json& request) {
      sent.push_back(request);
      return reply;
    };
  }
  CommandResult run(const char* name, Json args = Json::object()) {
    return app.dispatcher.invoke_and_wait(name, std::move(args));
  }
};

// State is read in process, and the service is never asked.
TEST_F(NicCommands, StateIsReadInProcess) {
  answer(std::nullopt);
  auto state = run("sys_nic_state");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state.value()["adapter"], "Intel(R) Ethernet Connection I219-V");
  EXPECT_TRUE(sent.empty());
  fake.nic->adapter = Result<AdapterReading>::failure("Сетевая карта не найдена");
  auto none = run("sys_nic_state");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Сетевая карта не найдена");
}

// The request is always {"op":"nic_tune"}, sent once. Only a missing reply leads to an in-process
// tune. "ok" must be a boolean: false takes the service's error text or a generic one, and true
// needs a snapshot object.
TEST_F(NicCommands, TuneFollowsTheServiceReplyRule) {
  const Json snapshot = {{"adapter", "Ethernet"}, {"values", Json::array()}};
  struct Case {
    const char* name;
    std::optional<Json> reply;
    std::optional<std::string> error;  // nothing: success
    bool in_process;
  };
  const Case cases[] = {
      {"service unreachable", std::nullopt, std::nullopt, true},
      {"service tunes", Json{{"ok", true}, {"snapshot", snapshot}}, std::nullopt, false},
      {"service fails with a text", Json{{"ok", false}, {"error", "Нужны права администратора"}},
       "Нужны права администратора", false},
      {"ok false without a text", Json{{"ok", false}}, "Ошибка службы", false},
      {"ok not a boolean", Json{{"ok", "true"}, {"snapshot", snapshot}}, "Ошибка службы", false},
      {"snapshot of the wrong type", Json{{"ok", true}, {"snapshot", "x"}},
       "member `snapshot`: expected object, got string", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    fake.nic->adapter = wired();
    const auto before = fake.nic->transcript().size();
    answer(c.reply);
    auto r = run("sys_nic_tune");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Json{{"op", "nic_tune"}}));
    // A longer transcript means the routine ran in process.
    EXPECT_EQ(fake.nic->transcript().size() > before, c.in_process);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r.value()["adapter"], "Ethernet");
    }
  }
}

// Restore sends the snapshot to the service. With no reply it restores in process, and the last
// apply shows the value written. Success returns null.
TEST_F(NicCommands, RestoreFallsBackAndReadsTheRecordStrictly) {
  const Json snapshot = {{"adapter", "Ethernet"},
                         {"values", {{{"keyword", "*EEE"}, {"value", "0"}}}}};
  answer(std::nullopt);
  auto done = run("sys_nic_restore", Json{{"snapshot", snapshot}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done.value(), Json(nullptr));
  EXPECT_EQ(sent.at(0), (Json{{"op", "nic_restore"}, {"snapshot", snapshot}}));
  EXPECT_EQ(fake.nic->transcript().back(), "apply Ethernet *EEE=0");

  answer(Json{{"ok", true}});
  EXPECT_TRUE(run("sys_nic_restore", Json{{"snapshot", snapshot}}));

  // The service's own routine: an unreadable record is refused before any read.
  const auto before = fake.nic->transcript().size();
  // dispatch_request runs the service side directly. A snapshot that does not read back is refused
  // before any adapter read, so the transcript does not grow.
  auto bad = dispatch_request(Json{{"op", "nic_restore"}, {"snapshot", {{"adapter", 1}}}},
                              app.service_ops);
  EXPECT_EQ(bad, (Json{{"error", "bad snapshot"}, {"ok", false}}));
  EXPECT_EQ(fake.nic->transcript().size(), before);
  auto tuned = dispatch_request(Json{{"op", "nic_tune"}}, app.service_ops);
  EXPECT_EQ(tuned["ok"], true);
  EXPECT_EQ(tuned["snapshot"]["adapter"], "Ethernet");
}

TEST_F(NicCommands, ConnectionAndWifiReadThePorts) {
  // A single row counts as Wi-Fi here. Resetting the table makes it unreadable, which gives the
  // no-connection error.
  fake.net->table = std::vector<InterfaceRow>{{3, "wlan0", 71, true, true, true}};
  auto kind = run("sys_connection");
  ASSERT_TRUE(kind);
  EXPECT_EQ(kind.value(), "wifi");
  fake.net->table.reset();
  auto none = run("sys_connection");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Нет подключения");

  // With no Wi-Fi reading set, the command succeeds with null.
  auto no_wifi = run("sys_wifi");
  ASSERT_TRUE(no_wifi);
  EXPECT_EQ(no_wifi.value(), Json(nullptr));
  WifiReading reading;
  reading.ssid = "home";
  reading.signal = 70;
  fake.wifi->reading = reading;
  auto wifi = run("sys_wifi");
  ASSERT_TRUE(wifi);
  EXPECT_EQ(wifi.value()["ssid"], "home");
  EXPECT_EQ(wifi.value()["signal"], 70);
}

}  // namespace
}  // namespace trelk
