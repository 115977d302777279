/*
 * Tests the PowerShell backend for the adapter port. ps_quote makes single-quoted literals,
 * nic_write_script builds the write commands, and PowerShellNic runs powershell.exe through a
 * ChildPort and turns each failure into a user text. read_adapter_json parses what the read script
 * prints. ScriptedChild returns one preset result for every run and records each call, so the
 * tests can check the exact program path and arguments.
 */
#include <gtest/gtest.h>

#include "net/nic.hpp"
#include "net/nic_powershell.hpp"

namespace trelk {
namespace {

// Stands in for the child-program runner: answers every run with `next` and keeps
// what it was asked.
class ScriptedChild final : public ChildPort {
 public:
  // The default result is a run that started and exited with code 0 and empty output. The first
  // field marks a started run, the second is the start error code, the fifth is the output and the
  // last is the error output, as the cases use them.
  ChildRun next{true, 0, 0, false, "", ""};
  // Resetting this field makes system_program fail, which stands for a system folder that cannot
  // be found.
  std::optional<std::string> system_folder = std::string("C:\\Windows\\system32");
  struct Call {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::chrono::milliseconds> timeout;
  };
  std::vector<Call> calls;

  ChildRun run(const std::string& program, const std::vector<std::string>& args,
               std::optional<std::chrono::milliseconds> timeout) override {
    calls.push_back({program, args, timeout});
    return next;
  }
  std::optional<std::string> system_program(const std::string& relative) override {
    if (!system_folder) return std::nullopt;
    return *system_folder + "\\" + relative;
  }
};

// The start-failure text is passed into PowerShellNic, so the tests can see which code was
// reported.
std::string start_text(std::uint32_t code) {
  return "cannot start (код " + std::to_string(code) + ")";
}

// ps_quote wraps text in single quotes and doubles the apostrophe and each of U+2018 to U+201B,
// because PowerShell ends a literal on any of them. Double quotes and $ stay literal, and NUL
// bytes are dropped. Each invalid UTF-8 byte becomes U+FFFD, so in "a\xE2\x80'" the two broken
// bytes cannot absorb the apostrophe, which is still doubled.
TEST(PowerShellQuote, DoublesEveryQuotePowerShellEndsALiteralOn) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "''"},
      {"plain", "Ethernet 2", "'Ethernet 2'"},
      {"apostrophe", "O'Brien's NIC", "'O''Brien''s NIC'"},
      {"left single quote", "a\u2018b", "'a\u2018\u2018b'"},
      {"right single quote", "roamaggress\u2019; Remove-Item C:\\ #",
       "'roamaggress\u2019\u2019; Remove-Item C:\\ #'"},
      {"low-9 quote", "a\u201Ab", "'a\u201A\u201Ab'"},
      {"reversed-9 quote", "a\u201Bb", "'a\u201B\u201Bb'"},
      {"double quotes are literal inside", "a\u201C\"$x\"b", "'a\u201C\"$x\"b'"},
      {"Cyrillic kept", "Сеть", "'Сеть'"},
      {"NUL dropped", std::string("a\0'b", 4), "'a''b'"},
      {"a broken sequence cannot hide a quote", "a\xE2\x80'", "'a\uFFFD\uFFFD'''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ps_quote(c.in), c.want);
  }
}

TEST(PowerShellScripts, WriteScriptIsExact) {
  // Each keyword becomes one Set-NetAdapterAdvancedProperty, and @AllowTurnOff becomes
  // Set-NetAdapterPowerManagement. Every write uses -NoRestart, one Restart-NetAdapter follows,
  // and the final 'ok' is echoed.
  EXPECT_EQ(nic_write_script("Ethernet 'Office'", {{"*EEE", "0"}, {"@AllowTurnOff", "Disabled"}}),
            "Set-NetAdapterAdvancedProperty -Name 'Ethernet ''Office''' -RegistryKeyword '*EEE' "
            "-RegistryValue '0' -NoRestart; Set-NetAdapterPowerManagement -Name 'Ethernet "
            "''Office''' -AllowComputerToTurnOffDevice 'Disabled' -NoRestart; Restart-NetAdapter "
            "-Name 'Ethernet ''Office''' -Confirm:$false; 'ok'");
}

TEST(PowerShellScripts, RunsPowerShellByItsFullPathWithThePrologue) {
  ScriptedChild child;
  // The output is trimmed of CR, LF and spaces, so this reads back as "ok".
  child.next.out = "\r\n  ok \r\n";
  PowerShellNic nic(&child, start_text);
  auto out = nic.run_powershell("'ok'");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out.value(), "ok");
  ASSERT_EQ(child.calls.size(), 1u);
  EXPECT_EQ(child.calls[0].program,
            "C:\\Windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(child.calls[0].args,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-Command",
                                      "[Console]::OutputEncoding = [Text.Encoding]::UTF8; "
                                      "$ErrorActionPreference = 'Stop'; 'ok'"}));
  // The read script is the one documented, statement for statement.
  nic.read_adapter();
  // Call 0 was the run_powershell above, so the read script is the last argument of call 1.
  const std::string& read = child.calls[1].args.back();
  EXPECT_NE(read.find("Get-NetAdapter -Physical | Where-Object Status -eq 'Up' | Sort-Object { "
                      "if ($_.PhysicalMediaType -match '802\\.3') { 0 } else { 1 } } | "
                      "Select-Object -First 1; if (-not $a) { '{}'; return };"),
            std::string::npos)
      << read;
  EXPECT_NE(read.find("allow = \"$($pm.AllowComputerToTurnOffDevice)\" } | ConvertTo-Json "
                      "-Depth 4 -Compress"),
            std::string::npos);
}

// Read and write map each run to the same text. Access is detected in the error output by "Access"
// (case-sensitive), "Доступ" or the HRESULT code, and these, like start failures, mark a write as
// untouched. Every other failure, including a killed run, may have changed something.
TEST(PowerShellScripts, FailureTexts) {
  struct Case {
    const char* name;
    ChildRun run;
    bool has_system_folder;
    std::string want;
    bool untouched;  // for a write script
  };
  auto exited = [](int code, std::string err) { return ChildRun{true, 0, code, false, "", err}; };
  const Case cases[] = {
      {"not started", ChildRun{false, 5, -1, false, "", ""}, true, "cannot start (код 5)", true},
      {"no system folder", ChildRun{}, false, "cannot start (код 2)", true},
      {"Access in English", exited(1, "Set-NetAdapterAdvancedProperty : Access is denied."), true,
       "Нужны права администратора", true},
      {"Доступ in Russian", exited(1, "Отказано. Доступ запрещён."), true,
       "Нужны права администратора", true},
      {"WMI access code", exited(1, "HRESULT 0x80041003"), true, "Нужны права администратора",
       true},
      {"access in lower case is another failure", exited(1, "no access here"), true,
       "Не удалось изменить настройки сетевой карты", false},
      {"any other failure", exited(1, "No MSFT_NetAdapter objects found"), true,
       "Не удалось изменить настройки сетевой карты", false},
      {"killed", ChildRun{true, 0, -1, true, "", ""}, true,
       "Не удалось изменить настройки сетевой карты", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChild child;
    child.next = c.run;
    if (!c.has_system_folder) child.system_folder.reset();
    PowerShellNic nic(&child, start_text);
    auto read = nic.read_adapter();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.want);
    auto write = nic.apply("Ethernet", {{"*EEE", "0"}});
    // apply reports a failure as a value with a message and an untouched flag, not as an error.
    ASSERT_TRUE(write);
    EXPECT_EQ(write->message, c.want);
    EXPECT_EQ(write->untouched, c.untouched);
  }
  // A null runner fails like a start failure with code 2.
  PowerShellNic without_runner(nullptr, start_text);
  EXPECT_EQ(without_runner.read_adapter().error(), "cannot start (код 2)");
}

// Media "Native 802.11" sets is_wifi. "Unsupported" gives no allow value. Non-object entries such
// as "junk" are dropped, while fields of the wrong type read as empty strings, so three properties
// remain.
TEST(PowerShellScripts, ReadsTheAdapterJson) {
  auto read = read_adapter_json(
      R"({"name":"Wi-Fi","description":"Intel(R) Wi-Fi 6 AX201","media":"Native 802.11",)"
      R"("props":[{"k":"*EEE","d":"EEE","v":"1","valid":["0","1"],"validD":["Off","On"]},)"
      R"({"k":"*PacketCoalescing","d":"Coalescing","v":"1","valid":[null],"validD":[null]},)"
      R"({"k":7,"v":["1"]},"junk"],"allow":"Unsupported"})");
  ASSERT_TRUE(read) << read.error();
  const AdapterReading& r = read.value();
  EXPECT_EQ(r.name, "Wi-Fi");
  EXPECT_EQ(r.description, "Intel(R) Wi-Fi 6 AX201");
  EXPECT_TRUE(r.is_wifi);
  EXPECT_FALSE(r.allow);
  ASSERT_EQ(r.props.size(), 3u);
  EXPECT_EQ(r.props[0].valid_display, (std::vector<std::string>{"Off", "On"}));
  // [null] is a free-form property: it takes "0".
  EXPECT_TRUE(r.props[1].valid.empty());
  EXPECT_EQ(saving_target(r.props[1]), "0");
  EXPECT_EQ(r.props[2].keyword, "");
  EXPECT_EQ(r.props[2].value, "");

  struct Case {
    const char* name;
    const char* text;
    std::string want_error;  // empty: reads
  };
  // Text that is not JSON, or empty output, cannot be read. "{}", a non-string name or a top-level
  // array means no adapter was found. A name alone is enough.
  const Case cases[] = {
      {"not JSON", "Get-NetAdapter : The term is not recognized",
       "Не удалось прочитать настройки сетевой карты"},
      {"empty output", "", "Не удалось прочитать настройки сетевой карты"},
      {"no adapter up", "{}", "Сетевая карта не найдена"},
      {"name not a string", R"({"name":5})", "Сетевая карта не найдена"},
      {"a list", R"([{"name":"x"}])", "Сетевая карта не найдена"},
      {"bare name", R"({"name":"Ethernet"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r2 = read_adapter_json(c.text);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r2);
      EXPECT_EQ(r2.value().description, "");
      EXPECT_TRUE(r2.value().props.empty());
      EXPECT_FALSE(r2.value().is_wifi);
    } else {
      ASSERT_FALSE(r2);
      EXPECT_EQ(r2.error(), c.want_error);
    }
  }
  // Only a non-empty string is kept as the allow value.
  EXPECT_EQ(read_adapter_json(R"({"name":"E","allow":"Enabled"})").value().allow, "Enabled");
  EXPECT_FALSE(read_adapter_json(R"({"name":"E","allow":""})").value().allow);
  EXPECT_FALSE(read_adapter_json(R"({"name":"E","allow":true})").value().allow);
}

// Call 0 reads the adapter. Call 1 writes only *EEE, because the switch is already Disabled, and
// the script starts with kScriptPrologue.
TEST(PowerShellScripts, TuneThroughTheRunnerWritesOnlyWhatSaves) {
  ScriptedChild child;
  child.next.out =
      R"({"name":"Ethernet","description":"Realtek","media":"802.3","props":[{"k":"*EEE","v":"1","valid":["0","1"]}],"allow":"Disabled"})";
  PowerShellNic nic(&child, start_text);
  auto snapshot = tune(nic);
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_EQ(child.calls.size(), 2u);
  EXPECT_EQ(child.calls[1].args.back(),
            std::string(kScriptPrologue) +
                "Set-NetAdapterAdvancedProperty -Name 'Ethernet' -RegistryKeyword '*EEE' "
                "-RegistryValue '0' -NoRestart; Restart-NetAdapter -Name 'Ethernet' "
                "-Confirm:$false; 'ok'");
}

}  // namespace
}  // namespace trelk
