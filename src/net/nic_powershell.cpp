/*
 * Builds PowerShell scripts that read and write the adapter's power settings, runs them through
 * ChildPort and parses their output. read_adapter runs the read script and turns its compact JSON
 * into an AdapterReading. apply builds one script with a Set- command per value followed by a
 * single restart, quoting every value with ps_quote. Both go through run_powershell, which starts
 * PowerShell by its full path under the system folder, prefixes kScriptPrologue and maps each
 * failure to a user text. apply's failure also says whether the adapter may already have been
 * changed.
 */
#include "net/nic_powershell.hpp"

#include "api/oauth.hpp"
#include "core/json.hpp"
#include "net/nic.hpp"

namespace trelk {

namespace {

// ERROR_FILE_NOT_FOUND: what a start without a system folder amounts to.
constexpr std::uint32_t kFileNotFound = 2;

// Requires two more bytes after i, so a sequence cut short at the end of the text does not match.
bool typographic_quote(std::string_view s, std::size_t i) {
  // U+2018..U+201B are E2 80 98..9B in UTF-8.
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
         static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
         static_cast<unsigned char>(s[i + 2]) <= 0x9B;
}

std::string trim(std::string_view s) {
  const char* space = " \t\r\n\f\v";
  auto first = s.find_first_not_of(space);
  // Empty or all-whitespace input gives an empty string.
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(space);
  return std::string(s.substr(first, last - first + 1));
}

bool mentions_access(std::string_view err) {
  // Matched as substrings of standard error; any one of them marks the failure as needing admin
  // rights.
  for (std::string_view word : {"Access", "Доступ", "0x80041003"}) {
    if (err.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  // A missing or non-string member, such as a null description, reads as an empty string.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `@($null)` comes out as [null] for a free-form property: only strings count.
std::vector<std::string> string_list(const Json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

std::string ps_quote(std::string_view text) {
  // Cleaning the text first means typographic_quote only ever sees well-formed sequences.
  const std::string valid = valid_utf8(text);
  std::string out = "'";
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i] == '\0') continue;
    if (valid[i] == '\'') {
      out += "''";
    } else if (typographic_quote(valid, i)) {
      // Each typographic quote is doubled just like an apostrophe: "it's" becomes 'it''s'.
      out.append(valid, i, 3).append(valid, i, 3);
      // Skips the two remaining bytes of the three-byte sequence.
      i += 2;
    } else {
      out += valid[i];
    }
  }
  return out + "'";
}

std::string nic_read_script() {
  // Sort key 0 for 802.3 media puts a wired adapter ahead of Wi-Fi. With no physical adapter up,
  // the script prints "{}", which read_adapter_json reports as not found. The power-management
  // flag is interpolated into a string, so an adapter without power management gives an empty
  // allow.
  return "$a = Get-NetAdapter -Physical | Where-Object Status -eq 'Up' | Sort-Object { if "
         "($_.PhysicalMediaType -match '802\\.3') { 0 } else { 1 } } | Select-Object -First 1;"
         " if (-not $a) { '{}'; return };\n"
         "$p = Get-NetAdapterAdvancedProperty -Name $a.Name -ErrorAction SilentlyContinue | "
         "ForEach-Object { @{ k = $_.RegistryKeyword; d = $_.DisplayName; v = "
         "($_.RegistryValue -join ''); valid = @($_.ValidRegistryValues); validD = "
         "@($_.ValidDisplayValues) } };\n"
         "$pm = Get-NetAdapterPowerManagement -Name $a.Name -ErrorAction SilentlyContinue;\n"
         "@{ name = $a.Name; description = $a.InterfaceDescription; media = "
         "$a.PhysicalMediaType; props = @($p); allow = \"$($pm.AllowComputerToTurnOffDevice)\" "
         "} | ConvertTo-Json -Depth 4 -Compress";
}

std::string nic_write_script(const std::string& name, const std::vector<NicValue>& values) {
  const std::string adapter = ps_quote(name);
  std::string script;
  for (const auto& v : values) {
    // The allow switch goes to the power-management cmdlet; every other keyword is set as an
    // advanced property.
    if (v.keyword == kAllowTurnOff) {
      script += "Set-NetAdapterPowerManagement -Name " + adapter +
                " -AllowComputerToTurnOffDevice " + ps_quote(v.value) + " -NoRestart; ";
    } else {
      script += "Set-NetAdapterAdvancedProperty -Name " + adapter + " -RegistryKeyword " +
                ps_quote(v.keyword) + " -RegistryValue " + ps_quote(v.value) + " -NoRestart; ";
    }
  }
  // With ErrorActionPreference 'Stop' from the prologue, the first failing cmdlet ends the script
  // and leaves the earlier writes applied: this is the part-way failure. The adapter restarts only
  // once, after all writes.
  return script + "Restart-NetAdapter -Name " + adapter + " -Confirm:$false; 'ok'";
}

Result<AdapterReading> read_adapter_json(std::string_view output) {
  auto json = parse_json(output);
  if (!json) return Result<AdapterReading>::failure(kNicUnreadable);
  // The read script's "{}" output lands here as "not found".
  if (!json->is_object() || !json->contains("name") || !(*json)["name"].is_string()) {
    return Result<AdapterReading>::failure(kNicNotFound);
  }
  AdapterReading r;
  r.name = (*json)["name"].get<std::string>();
  r.description = string_member(*json, "description");
  // Media containing "802.11" marks the adapter as Wi-Fi; anything else counts as Ethernet.
  r.is_wifi = string_member(*json, "media").find("802.11") != std::string::npos;
  auto props = json->find("props");
  if (props != json->end() && props->is_array()) {
    for (const auto& p : *props) {
      // Non-object entries are skipped rather than failing the whole reading.
      if (!p.is_object()) continue;
      r.props.push_back({string_member(p, "k"), string_member(p, "d"), string_member(p, "v"),
                         string_list(p, "valid"), string_list(p, "validD")});
    }
  }
  std::string allow = string_member(*json, "allow");
  // An empty or "Unsupported" value leaves allow unset, so tunable_options adds no
  // power-management switch.
  if (!allow.empty() && allow != "Unsupported") r.allow = std::move(allow);
  return r;
}

PowerShellNic::PowerShellNic(ChildPort* child, StartErrorText start_error_text)
    : child_(child), start_error_text_(std::move(start_error_text)) {}

Result<std::string> PowerShellNic::run_powershell(const std::string& script) {
  // A null child and a missing system program both report the file-not-found start error.
  auto program = child_ ? child_->system_program(kPowerShellPath) : std::nullopt;
  if (!program) return Result<std::string>::failure(start_error_text_(kFileNotFound));
  ChildRun run = child_->run(*program,
                             {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                              "-Command", kScriptPrologue + script},
                             kPowerShellTimeout);
  if (!run.started) return Result<std::string>::failure(start_error_text_(run.start_error));
  if (run.exit_code != 0) {
    // A non-zero exit is classified only by standard error: an access error, or else a write
    // failure.
    return Result<std::string>::failure(mentions_access(valid_utf8(run.err)) ? kNicNeedsAdmin
                                                                             : kNicWriteFailed);
  }
  // Trimming drops the trailing line break, so callers see the bare "ok" or JSON.
  return trim(valid_utf8(run.out));
}

Result<AdapterReading> PowerShellNic::read_adapter() {
  auto out = run_powershell(nic_read_script());
  if (!out) return Result<AdapterReading>::failure(out.error());
  return read_adapter_json(out.value());
}

std::optional<NicApplyFailure> PowerShellNic::apply(const std::string& name,
                                                    const std::vector<NicValue>& values) {
  auto out = run_powershell(nic_write_script(name, values));
  if (out) return std::nullopt;
  // Only a script that started and was let in can have written anything before it
  // stopped.
  const bool may_have_written = out.error() == kNicWriteFailed;
  // untouched is true for start failures and access errors, and tune then returns a plain failure
  // without the record.
  return NicApplyFailure{out.error(), !may_have_written};
}

}  // namespace trelk
