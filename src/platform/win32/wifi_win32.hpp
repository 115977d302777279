#pragma once
#include "platform/wifi_port.hpp"

namespace trelk {

// The WLAN API, from wlanapi.dll in System32 loaded at run time: editions without
// the WLAN service have no such library, and a missing entry point means no Wi-Fi
// (Wine binds some of them to stubs that abort, so nothing is called unless every
// entry point resolved and an interface is connected).
class Win32Wifi final : public WifiPort {
 public:
  std::optional<WifiReading> read() override;
};

}  // namespace trelk
