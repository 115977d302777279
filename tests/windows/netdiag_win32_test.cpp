#include <gtest/gtest.h>
#include <windows.h>

#include "net/survey.hpp"
#include "platform/win32/net_win32.hpp"
#include "platform/win32/wifi_win32.hpp"

namespace trelk {
namespace {

TEST(Win32NetDiag, InterfaceTableHasTheLoopbackAndNoConnectionFromIt) {
  Win32Net net;
  auto table = net.interface_table();
  ASSERT_TRUE(table);
  bool loopback = false;
  for (const auto& row : *table) loopback |= row.type == 24;  // IF_TYPE_SOFTWARE_LOOPBACK
  EXPECT_TRUE(loopback);
  // Whatever else the table holds, the loopback alone never makes a connection.
  std::vector<InterfaceRow> only_loopback;
  for (const auto& row : *table) {
    if (row.type == 24) only_loopback.push_back(row);
  }
  EXPECT_FALSE(connection_kind(only_loopback));
}

TEST(Win32NetDiag, WifiWithoutInterfacesIsNullAndClosesItsHandles) {
  HMODULE wlan = LoadLibraryExW(L"wlanapi.dll", nullptr, 0x00000800);
  if (!wlan) GTEST_SKIP() << "no wlanapi.dll in System32 here";
  using OpenFn = DWORD(WINAPI*)(DWORD, PVOID, PDWORD, PHANDLE);
  using CloseFn = DWORD(WINAPI*)(HANDLE, PVOID);
  auto open =
      reinterpret_cast<OpenFn>(reinterpret_cast<void*>(GetProcAddress(wlan, "WlanOpenHandle")));
  auto close =
      reinterpret_cast<CloseFn>(reinterpret_cast<void*>(GetProcAddress(wlan, "WlanCloseHandle")));
  ASSERT_TRUE(open && close);

  Win32Wifi wifi;
  // No connected interface: the BSS list is never asked for (Wine's is a stub that
  // aborts), and every reading is null.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(wifi.read()) << "reading " << i;
  // The WLAN service has a handful of client slots (Wine: 16); had a reading kept
  // its handle, none would be left.
  DWORD negotiated = 0;
  HANDLE handle = nullptr;
  ASSERT_EQ(open(2, nullptr, &negotiated, &handle), static_cast<DWORD>(ERROR_SUCCESS));
  close(handle, nullptr);
}

TEST(Win32NetDiag, StartFailureTextCarriesTheCode) {
  const std::string text = system_error_text(ERROR_FILE_NOT_FOUND);
  EXPECT_GT(text.size(), std::string(" (код 2)").size());
  EXPECT_EQ(text.substr(text.size() - std::string(" (код 2)").size()), " (код 2)");
  // Without a child runner, reading the adapter fails with that start text.
  auto nic = make_win32_nic(nullptr);
  auto reading = nic->read_adapter();
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error(), text);
}

}  // namespace
}  // namespace trelk
