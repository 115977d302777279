// winsock2 and ws2tcpip must come before iphlpapi.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/win32/tunnel_win32.hpp"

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

}  // namespace trelk
