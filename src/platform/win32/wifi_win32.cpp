/*
 * Reads the current Wi-Fi connection through wlanapi.dll entry points resolved at run time.
 * wlan_api resolves them once, and read then opens a client handle, takes the first connected
 * interface, and queries that interface's connection, its channel and the BSS entries it sees.
 * ClientHandle and WlanMemory tie the client handle and each buffer the API hands out to a scope,
 * so every early return closes or frees them through the cached WlanApi. Without the connection
 * attributes there is no reading, while the channel and the BSS list are optional extras.
 */
#include <windows.h>
#include <wlanapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/win32/wifi_win32.hpp"

namespace trelk {

namespace {

// LOAD_LIBRARY_SEARCH_SYSTEM32: only the system's own copy.
constexpr DWORD kSystem32Only = 0x00000800;
// The version requested from WlanOpenHandle; the negotiated version it writes back is not checked.
constexpr DWORD kClientVersion = 2;
// The size of the DOT11_SSID byte array, so a length field above it never reads past the array.
constexpr std::size_t kMaxSsid = 32;

using OpenFn = DWORD(WINAPI*)(DWORD, PVOID, PDWORD, PHANDLE);
using CloseFn = DWORD(WINAPI*)(HANDLE, PVOID);
using EnumFn = DWORD(WINAPI*)(HANDLE, PVOID, PWLAN_INTERFACE_INFO_LIST*);
using QueryFn = DWORD(WINAPI*)(HANDLE, const GUID*, WLAN_INTF_OPCODE, PVOID, PDWORD, PVOID*,
                               PWLAN_OPCODE_VALUE_TYPE);
using BssListFn = DWORD(WINAPI*)(HANDLE, const GUID*, const PDOT11_SSID, DOT11_BSS_TYPE, WINBOOL,
                                 PVOID, PWLAN_BSS_LIST*);
using FreeFn = VOID(WINAPI*)(PVOID);

struct WlanApi {
  OpenFn open = nullptr;
  CloseFn close = nullptr;
  EnumFn enum_interfaces = nullptr;
  QueryFn query = nullptr;
  BssListFn bss_list = nullptr;
  FreeFn free = nullptr;
  // All six must resolve; wlan_api hands out nothing for a partial set, so no lone entry point is
  // ever called.
  bool complete() const { return open && close && enum_interfaces && query && bss_list && free; }
};

template <typename Fn>
Fn resolve(HMODULE module, const char* name) {
  // GetProcAddress returns a generic function pointer; the export has this type.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Loaded once and kept: the entry points stay valid for the life of the process.
const WlanApi* wlan_api() {
  // A function-local static, initialised once and thread-safely; if the load fails, every pointer
  // stays null and each later call returns nullptr without trying again. The module is never
  // freed.
  static const WlanApi api = [] {
    WlanApi a;
    HMODULE module = LoadLibraryExW(L"wlanapi.dll", nullptr, kSystem32Only);
    if (!module) return a;
    a.open = resolve<OpenFn>(module, "WlanOpenHandle");
    a.close = resolve<CloseFn>(module, "WlanCloseHandle");
    a.enum_interfaces = resolve<EnumFn>(module, "WlanEnumInterfaces");
    a.query = resolve<QueryFn>(module, "WlanQueryInterface");
    a.bss_list = resolve<BssListFn>(module, "WlanGetNetworkBssList");
    a.free = resolve<FreeFn>(module, "WlanFreeMemory");
    return a;
  }();
  return api.complete() ? &api : nullptr;
}

// Closes only a non-null handle, so a failed open must leave h null.
struct ClientHandle {
  const WlanApi& api;
  HANDLE h = nullptr;
  ~ClientHandle() {
    if (h) api.close(h, nullptr);
  }
};

// Memory the WLAN API handed out, freed with WlanFreeMemory.
template <typename T>
struct WlanMemory {
  const WlanApi& api;
  T* p = nullptr;
  ~WlanMemory() {
    if (p) api.free(p);
  }
};

// The raw SSID bytes, not text and not terminated; a length of 40 yields 32 bytes.
std::string ssid_bytes(const DOT11_SSID& ssid) {
  const std::size_t n = std::min<std::size_t>(ssid.uSSIDLength, kMaxSsid);
  return std::string(reinterpret_cast<const char*>(ssid.ucSSID), n);
}

// Entries that lie inside the buffer the API says it filled; a count that claims
// more than dwTotalSize holds is cut to what fits.
std::vector<WifiBss> bss_entries(const WLAN_BSS_LIST& list) {
  const std::size_t header = offsetof(WLAN_BSS_LIST, wlanBssEntries);
  std::size_t fits = 0;
  // For example, a dwTotalSize of header plus 2.5 entries gives fits = 2, and a dwNumberOfItems of
  // 5 is then cut to 2; a size at or below the header gives no entries.
  if (list.dwTotalSize > header) fits = (list.dwTotalSize - header) / sizeof(WLAN_BSS_ENTRY);
  const std::size_t count = std::min<std::size_t>(list.dwNumberOfItems, fits);
  std::vector<WifiBss> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const WLAN_BSS_ENTRY& e = list.wlanBssEntries[i];
    WifiBss b;
    std::memcpy(b.bssid.data(), e.dot11Bssid, b.bssid.size());
    b.ssid = ssid_bytes(e.dot11Ssid);
    b.center_khz = e.ulChCenterFrequency;
    out.push_back(std::move(b));
  }
  return out;
}

}  // namespace

std::optional<WifiReading> Win32Wifi::read() {
  const WlanApi* api = wlan_api();
  if (!api) return std::nullopt;
  ClientHandle client{*api};
  DWORD negotiated = 0;
  if (api->open(kClientVersion, nullptr, &negotiated, &client.h) != ERROR_SUCCESS) {
    // Clears whatever the failed call may have written, so the destructor does not close it.
    client.h = nullptr;
    return std::nullopt;
  }
  WlanMemory<WLAN_INTERFACE_INFO_LIST> interfaces{*api};
  if (api->enum_interfaces(client.h, nullptr, &interfaces.p) != ERROR_SUCCESS || !interfaces.p) {
    return std::nullopt;
  }
  const WLAN_INTERFACE_INFO* chosen = nullptr;
  // Interfaces that are not connected are skipped, and later connected ones are ignored.
  for (DWORD i = 0; i < interfaces.p->dwNumberOfItems; ++i) {
    if (interfaces.p->InterfaceInfo[i].isState == wlan_interface_state_connected) {
      chosen = &interfaces.p->InterfaceInfo[i];
      break;
    }
  }
  if (!chosen) return std::nullopt;
  const GUID* guid = &chosen->InterfaceGuid;

  WlanMemory<WLAN_CONNECTION_ATTRIBUTES> connection{*api};
  DWORD size = 0;
  // The size check makes sure the buffer holds the whole structure before any field is read.
  if (api->query(client.h, guid, wlan_intf_opcode_current_connection, nullptr, &size,
                 reinterpret_cast<PVOID*>(&connection.p), nullptr) != ERROR_SUCCESS ||
      !connection.p || size < sizeof(WLAN_CONNECTION_ATTRIBUTES)) {
    return std::nullopt;
  }
  const WLAN_ASSOCIATION_ATTRIBUTES& assoc = connection.p->wlanAssociationAttributes;
  WifiReading r;
  r.ssid = ssid_bytes(assoc.dot11Ssid);
  std::memcpy(r.bssid.data(), assoc.dot11Bssid, r.bssid.size());
  r.signal = assoc.wlanSignalQuality;
  r.rx_rate_kbps = assoc.ulRxRate;
  r.tx_rate_kbps = assoc.ulTxRate;

  WlanMemory<ULONG> channel{*api};
  size = 0;
  // A failed channel query leaves r.channel as it was, and the reading is still returned.
  if (api->query(client.h, guid, wlan_intf_opcode_channel_number, nullptr, &size,
                 reinterpret_cast<PVOID*>(&channel.p), nullptr) == ERROR_SUCCESS &&
      channel.p && size >= sizeof(ULONG)) {
    r.channel = *channel.p;
  }

  WlanMemory<WLAN_BSS_LIST> bss{*api};
  // No SSID filter and any BSS type; on failure r.bss stays empty.
  if (api->bss_list(client.h, guid, nullptr, dot11_BSS_type_any, FALSE, nullptr, &bss.p) ==
          ERROR_SUCCESS &&
      bss.p) {
    r.bss = bss_entries(*bss.p);
  }
  return r;
}

}  // namespace trelk
