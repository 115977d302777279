#include <gtest/gtest.h>

#include "platform/win32/net_win32.hpp"
#include "platform/win32/tunnel_win32.hpp"
#include "wg/tunnel.hpp"

namespace trelk {
namespace {

// No wireguard.dll sits beside the test binary or in System32 here: the real
// loader reports it, and what needs no library still works.
TEST(Win32Tunnel, WithoutTheDriverLibrary) {
  Win32Driver driver;
  Win32Routes routes;
  Win32Net net;
  WireGuardLoader loader(driver);
  TunnelManager tunnel(
      routes, net, [&] { return loader.get(); }, [] { return std::int64_t{0}; });

  EXPECT_EQ(to_text(to_json(tunnel.stats())),
            R"({"gateway":null,"handshakeAge":null,"rxBytes":0,"txBytes":0,"up":false})");
  const TunnelConfig config{
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "10.8.0.2/24",      "10.8.0.1",
      "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=", "198.18.3.2:51820", {"198.18.0.0/24"}};
  auto up = tunnel.up(config);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), "Не найден wireguard.dll — переустановите приложение");
  EXPECT_EQ(tunnel.add({"1.1.1.1"}).error(), "Не найден wireguard.dll — переустановите приложение");
  tunnel.down();
  EXPECT_FALSE(tunnel.stats().up);
}

}  // namespace
}  // namespace trelk
