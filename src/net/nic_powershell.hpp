#pragma once
// The Windows network adapter settings through Windows PowerShell's NetAdapter
// cmdlets. Portable: it only builds scripts and reads their output, and the child
// port runs them, so the whole adapter is tested on any platform.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/child_port.hpp"
#include "platform/nic_port.hpp"

namespace trelk {

// Where Windows keeps PowerShell, below the system folder. Started by its full
// path: a "powershell.exe" planted on the search path must never run in its place
// (the service runs as LocalSystem).
inline constexpr const char* kPowerShellPath = "WindowsPowerShell\\v1.0\\powershell.exe";
inline constexpr const char* kScriptPrologue =
    "[Console]::OutputEncoding = [Text.Encoding]::UTF8; $ErrorActionPreference = 'Stop'; ";
// A script that has not ended by then is stuck; nothing it does takes this long.
inline constexpr std::chrono::seconds kPowerShellTimeout{120};

// A single-quoted PowerShell literal. PowerShell ends such a literal on "'" and on
// the typographic quotes U+2018 to U+201B alike, so all five are doubled. Invalid
// UTF-8 is replaced first (the Windows side would otherwise decode it its own way)
// and NUL, which cannot travel in a command line, is dropped.
std::string ps_quote(std::string_view text);

// The read script (without the prologue) and the write script for `values`.
std::string nic_read_script();
std::string nic_write_script(const std::string& name, const std::vector<NicValue>& values);

// The read script's output: "Не удалось прочитать настройки сетевой карты" when it
// is not JSON, "Сетевая карта не найдена" without a string `name`.
Result<AdapterReading> read_adapter_json(std::string_view output);

class PowerShellNic final : public NicPort {
 public:
  // The OS's text for a code that stopped a program from starting.
  using StartErrorText = std::function<std::string(std::uint32_t code)>;
  // `child` may be null (no runner in this build): every script then fails to start.
  PowerShellNic(ChildPort* child, StartErrorText start_error_text);

  Result<AdapterReading> read_adapter() override;
  std::optional<NicApplyFailure> apply(const std::string& name,
                                       const std::vector<NicValue>& values) override;

  // Runs one script: its trimmed standard output, or the user's text of the
  // failure (the start failure, "Нужны права администратора" when standard error
  // speaks of access, else "Не удалось изменить настройки сетевой карты").
  Result<std::string> run_powershell(const std::string& script);

 private:
  ChildPort* child_;
  StartErrorText start_error_text_;
};

}  // namespace trelk
