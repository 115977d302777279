// winsock2 and ws2tcpip must come before iphlpapi.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <memory>

#include "platform/win32/net_win32.hpp"
#include "platform/win32/wide_win32.hpp"

// Exported by iphlpapi.dll and present in mingw's import library, but mingw-w64 10
// has no prototype for it. The APC routine is unused (always null), so it is typed
// as a plain pointer here.
extern "C" DWORD WINAPI IcmpSendEcho2Ex(HANDLE IcmpHandle, HANDLE Event, PVOID ApcRoutine,
                                        PVOID ApcContext, IPAddr SourceAddress,
                                        IPAddr DestinationAddress, LPVOID RequestData,
                                        WORD RequestSize, PIP_OPTION_INFORMATION RequestOptions,
                                        LPVOID ReplyBuffer, DWORD ReplySize, DWORD Timeout);

namespace trelk {

namespace {

struct MibTableFree {
  // Lets each IP Helper table be freed by FreeMibTable on every return path once it is wrapped.
  void operator()(void* table) const { FreeMibTable(table); }
};
template <typename T>
using MibTable = std::unique_ptr<T, MibTableFree>;

struct IcmpHandle {
  // The handle is opened at construction. Both nullptr and INVALID_HANDLE_VALUE count as failure,
  // and only a valid handle is closed.
  HANDLE h = IcmpCreateFile();
  ~IcmpHandle() {
    if (valid()) IcmpCloseHandle(h);
  }
  bool valid() const { return h != nullptr && h != INVALID_HANDLE_VALUE; }
};

// getaddrinfo needs Winsock started once per process; it stays started.
bool winsock_ready() {
  // A function-local static is initialised once, safely across threads, and a failed startup is
  // cached too, so it is never retried.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

std::optional<std::vector<RouteRow>> Win32Net::ipv4_routes() {
  PMIB_IPFORWARD_TABLE2 raw = nullptr;
  // A null table counts as failure even when the call returns NO_ERROR.
  if (GetIpForwardTable2(AF_INET, &raw) != NO_ERROR || raw == nullptr) return std::nullopt;
  MibTable<MIB_IPFORWARD_TABLE2> table(raw);
  std::vector<RouteRow> rows;
  rows.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    // Entries whose prefix is not IPv4 are skipped, even though the table was asked for AF_INET.
    if (r.DestinationPrefix.Prefix.si_family != AF_INET) continue;
    RouteRow row;
    row.destination = r.DestinationPrefix.Prefix.Ipv4.sin_addr.s_addr;
    row.prefix_length = r.DestinationPrefix.PrefixLength;
    // A next hop that is not IPv4 is reported as 0. Addresses stay in network byte order, as
    // s_addr holds them.
    row.next_hop = r.NextHop.si_family == AF_INET ? r.NextHop.Ipv4.sin_addr.s_addr : 0;
    row.metric = r.Metric;
    row.if_index = r.InterfaceIndex;
    row.luid = r.InterfaceLuid.Value;
    rows.push_back(row);
  }
  return rows;
}

std::optional<InterfaceState> Win32Net::interface_state(std::uint32_t if_index) {
  MIB_IF_ROW2 row{};
  row.InterfaceIndex = if_index;
  // GetIfEntry2 fills the row from its index alone; an unknown index, or any other failure, gives
  // nullopt.
  if (GetIfEntry2(&row) != NO_ERROR) return std::nullopt;
  InterfaceState state;
  state.hardware = row.InterfaceAndOperStatusFlags.HardwareInterface;
  state.up = row.OperStatus == IfOperStatusUp;
  return state;
}

std::optional<std::vector<InterfaceRow>> Win32Net::interface_table() {
  PMIB_IF_TABLE2 raw = nullptr;
  if (GetIfTable2(&raw) != NO_ERROR || raw == nullptr) return std::nullopt;
  MibTable<MIB_IF_TABLE2> table(raw);
  std::vector<InterfaceRow> rows;
  rows.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& r = table->Table[i];
    InterfaceRow row;
    row.if_index = r.InterfaceIndex;
    // The alias is the interface's display name, converted from UTF-16 through from_wide.
    row.name = from_wide(r.Alias);
    row.type = r.Type;
    row.hardware = r.InterfaceAndOperStatusFlags.HardwareInterface;
    row.up = r.OperStatus == IfOperStatusUp;
    row.connected = r.MediaConnectState == MediaConnectStateConnected;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::vector<AddressRow>> Win32Net::ipv4_addresses() {
  PMIB_UNICASTIPADDRESS_TABLE raw = nullptr;
  if (GetUnicastIpAddressTable(AF_INET, &raw) != NO_ERROR || raw == nullptr) return std::nullopt;
  MibTable<MIB_UNICASTIPADDRESS_TABLE> table(raw);
  std::vector<AddressRow> rows;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const auto& r = table->Table[i];
    // There is no reserve here, since entries that are not IPv4 are dropped, as in the route
    // table.
    if (r.Address.si_family != AF_INET) continue;
    rows.push_back({r.InterfaceIndex, r.Address.Ipv4.sin_addr.s_addr});
  }
  return rows;
}

std::vector<std::uint32_t> Win32Net::resolve_ipv4(const std::string& name) {
  if (!winsock_ready()) return {};
  addrinfo hints{};
  // Any family is requested, and the loop below keeps only IPv4. The service "0" only satisfies
  // getaddrinfo.
  hints.ai_family = AF_UNSPEC;
  addrinfo* list = nullptr;
  // A failed lookup, or Winsock not started, gives an empty vector, the same as a name with no
  // IPv4 address.
  if (getaddrinfo(name.c_str(), "0", &hints, &list) != 0) return {};
  std::vector<std::uint32_t> out;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    out.push_back(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
  }
  freeaddrinfo(list);
  return out;
}

std::optional<EchoReply> Win32Net::echo(const EchoRequest& request) {
  IcmpHandle icmp;
  if (!icmp.valid()) return std::nullopt;
  // One ICMP_ECHO_REPLY, the echoed payload and the room Windows asks for (an ICMP
  // error message and 8 more bytes).
  alignas(ICMP_ECHO_REPLY) unsigned char buffer[136] = {};
  static_assert(sizeof(buffer) >= sizeof(ICMP_ECHO_REPLY) + 32 + 8 + 8);
  // With no event and no APC routine, the call blocks until a reply arrives or timeout_ms passes.
  // Addresses are passed in network order, and the payload size is cut to a WORD.
  DWORD replies = IcmpSendEcho2Ex(
      icmp.h, nullptr, nullptr, nullptr, request.source, request.destination,
      const_cast<std::uint8_t*>(request.payload.data()), static_cast<WORD>(request.payload.size()),
      nullptr, buffer, sizeof(buffer), request.timeout_ms);
  // Zero replies (a timeout or a failed send) gives nullopt rather than a reply.
  if (replies == 0) return std::nullopt;
  // The buffer starts with the reply record; alignment is set above.
  const auto* reply = reinterpret_cast<const ICMP_ECHO_REPLY*>(buffer);
  // A reply whose Status is not IP_SUCCESS carries that status and a round-trip time of 0. Success
  // carries the round-trip time in milliseconds.
  if (reply->Status != IP_SUCCESS) return EchoReply{false, reply->Status, 0};
  return EchoReply{true, 0, reply->RoundTripTime};
}

}  // namespace trelk
