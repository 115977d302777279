// winsock2 and ws2tcpip must come before iphlpapi.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/win32/tunnel_win32.hpp"

#include <chrono>

#include "platform/win32/wide_win32.hpp"

namespace trelk {

namespace {

constexpr std::uint32_t kProcNotFound = ERROR_PROC_NOT_FOUND;

using InitializeUnicastFn = VOID(WINAPI*)(PMIB_UNICASTIPADDRESS_ROW);
using CreateUnicastFn = DWORD(WINAPI*)(const MIB_UNICASTIPADDRESS_ROW*);
using InitializeInterfaceFn = VOID(WINAPI*)(PMIB_IPINTERFACE_ROW);
using GetInterfaceFn = DWORD(WINAPI*)(PMIB_IPINTERFACE_ROW);
using SetInterfaceFn = DWORD(WINAPI*)(PMIB_IPINTERFACE_ROW);
using InitializeForwardFn = VOID(WINAPI*)(PMIB_IPFORWARD_ROW2);
using CreateForwardFn = DWORD(WINAPI*)(const MIB_IPFORWARD_ROW2*);
using DeleteForwardFn = DWORD(WINAPI*)(const MIB_IPFORWARD_ROW2*);

// The typed export of iphlpapi.dll, or null. The module is linked in, so it is
// loaded for the life of the process.
template <typename Fn>
Fn iphlpapi(const char* name) {
  static HMODULE module = GetModuleHandleW(L"iphlpapi.dll");
  if (!module) return nullptr;
  // GetProcAddress returns a generic function pointer; the export has this type.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

void set_ipv4(SOCKADDR_INET& out, std::uint32_t address) {
  out.si_family = AF_INET;
  out.Ipv4.sin_family = AF_INET;
  out.Ipv4.sin_addr.s_addr = address;
}

// The row that both creates and names a route for deletion.
bool forward_row(const RouteSpec& route, MIB_IPFORWARD_ROW2& row) {
  auto initialize = iphlpapi<InitializeForwardFn>("InitializeIpForwardEntry");
  if (!initialize) return false;
  initialize(&row);
  row.InterfaceLuid.Value = route.luid;
  set_ipv4(row.DestinationPrefix.Prefix, route.destination);
  row.DestinationPrefix.PrefixLength = route.prefix_length;
  set_ipv4(row.NextHop, route.next_hop);
  row.Metric = route.metric;
  row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
  return true;
}

}  // namespace

std::uint32_t Win32Routes::add_address(std::uint64_t luid, std::uint32_t address) {
  auto initialize = iphlpapi<InitializeUnicastFn>("InitializeUnicastIpAddressEntry");
  auto create = iphlpapi<CreateUnicastFn>("CreateUnicastIpAddressEntry");
  if (!initialize || !create) return kProcNotFound;
  MIB_UNICASTIPADDRESS_ROW row;
  initialize(&row);
  set_ipv4(row.Address, address);
  row.InterfaceLuid.Value = luid;
  row.OnLinkPrefixLength = 32;
  row.DadState = IpDadStatePreferred;
  return create(&row);
}

bool Win32Routes::set_interface(std::uint64_t luid, std::uint32_t mtu, std::uint32_t metric) {
  auto initialize = iphlpapi<InitializeInterfaceFn>("InitializeIpInterfaceEntry");
  auto get = iphlpapi<GetInterfaceFn>("GetIpInterfaceEntry");
  auto set = iphlpapi<SetInterfaceFn>("SetIpInterfaceEntry");
  if (!initialize || !get || !set) return false;
  MIB_IPINTERFACE_ROW row;
  initialize(&row);
  row.Family = AF_INET;
  row.InterfaceLuid.Value = luid;
  if (get(&row) != NO_ERROR) return false;
  row.NlMtu = mtu;
  row.UseAutomaticMetric = FALSE;
  row.Metric = metric;
  row.SitePrefixLength = 0;  // must be 0 for IPv4, or the set is refused
  set(&row);
  return true;
}

std::uint32_t Win32Routes::add_route(const RouteSpec& route) {
  auto create = iphlpapi<CreateForwardFn>("CreateIpForwardEntry2");
  MIB_IPFORWARD_ROW2 row;
  if (!create || !forward_row(route, row)) return kProcNotFound;
  return create(&row);
}

std::uint32_t Win32Routes::delete_route(const RouteSpec& route) {
  auto remove = iphlpapi<DeleteForwardFn>("DeleteIpForwardEntry2");
  MIB_IPFORWARD_ROW2 row;
  if (!remove || !forward_row(route, row)) return kProcNotFound;
  return remove(&row);
}

namespace {

// Text as PowerShell printed it: invalid UTF-8 replaced, white space trimmed.
std::string lossy_trimmed(const std::string& bytes) {
  std::wstring wide;
  if (!bytes.empty()) {
    int n =
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    wide.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0) {
      MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
    }
  }
  const wchar_t* blanks = L" \t\r\n\v\f";
  auto first = wide.find_first_not_of(blanks);
  if (first == std::wstring::npos) return "";
  return from_wide(wide.substr(first, wide.find_last_not_of(blanks) - first + 1));
}

// What goes into a PowerShell command line: only the characters an address or an
// adapter name of ours has, so nothing can change what the command does.
bool plain_word(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string Win32Routes::powershell(const std::string& command) {
  if (!child_) return "";
  auto program = child_->system_program("WindowsPowerShell\\v1.0\\powershell.exe");
  if (!program) return "";
  // A PowerShell that hangs must not hold the self-test for ever.
  ChildRun run =
      child_->run(*program, {"-NoProfile", "-Command", command}, std::chrono::minutes(1));
  return run.started ? lossy_trimmed(run.out) : "";
}

std::string Win32Routes::route_interface(const std::string& destination) {
  if (!plain_word(destination)) return "";
  return powershell("(Find-NetRoute -RemoteIPAddress " + destination +
                    " | Select-Object -First 1).InterfaceAlias");
}

std::string Win32Routes::adapter_present(const std::string& name) {
  if (!plain_word(name)) return "";
  return powershell("(Get-NetAdapter -Name " + name + " -ErrorAction SilentlyContinue) -ne $null");
}

}  // namespace trelk
