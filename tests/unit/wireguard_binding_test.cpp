#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/ping.hpp"
#include "platform/fake/tunnel_fake.hpp"
#include "wg/wireguard.hpp"

namespace trelk {
namespace {

using namespace wg_blob;

WgKey key_of(std::uint8_t first) {
  WgKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

bool all_zero(const std::vector<std::uint8_t>& blob, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (blob[i] != 0) return false;
  }
  return true;
}

TEST(WireGuardBlob, FullConfigurationLayout) {
  const std::vector<AllowedIp> allowed = {
      {*parse_ipv4("10.7.0.1"), 32}, {*parse_ipv4("198.18.0.0"), 15}, {*parse_ipv4("1.2.3.4"), 32}};
  const auto blob = build_full_config(key_of(1), key_of(100), *parse_ipv4("5.6.7.8"), 443, allowed);

  ASSERT_EQ(blob.size(), 288u);
  EXPECT_EQ(get_u32(&blob[0]), 10u);
  EXPECT_EQ(get_u16(&blob[4]), 0u) << "listen port left to the driver";
  EXPECT_EQ(blob[6], 1);
  EXPECT_EQ(blob[37], 32);
  EXPECT_TRUE(all_zero(blob, 38, 72)) << "no interface public key";
  EXPECT_EQ(get_u32(&blob[72]), 1u);
  EXPECT_TRUE(all_zero(blob, 76, 80));

  EXPECT_EQ(get_u32(&blob[80]), 45u);
  EXPECT_TRUE(all_zero(blob, 84, 88));
  EXPECT_EQ(blob[88], 100);
  EXPECT_EQ(blob[119], 131);
  EXPECT_TRUE(all_zero(blob, 120, 152)) << "no preshared key";
  EXPECT_EQ(get_u16(&blob[152]), 25u);
  EXPECT_EQ(get_u16(&blob[154]), 0u);
  EXPECT_EQ(get_u16(&blob[156]), 2u);
  EXPECT_EQ(blob[158], 0x01);
  EXPECT_EQ(blob[159], 0xBB);
  EXPECT_EQ((std::vector<std::uint8_t>(&blob[160], &blob[164])),
            (std::vector<std::uint8_t>{5, 6, 7, 8}));
  EXPECT_TRUE(all_zero(blob, 164, 208)) << "rest of the endpoint and the driver's counters";
  EXPECT_EQ(get_u32(&blob[208]), 3u);
  EXPECT_TRUE(all_zero(blob, 212, 216));

  const std::uint8_t want_addresses[3][4] = {{10, 7, 0, 1}, {198, 18, 0, 0}, {1, 2, 3, 4}};
  const std::uint8_t want_lengths[3] = {32, 15, 32};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("allowed IP " + std::to_string(i));
    const std::size_t at = 216 + 24 * i;
    EXPECT_EQ((std::vector<std::uint8_t>(&blob[at], &blob[at + 4])),
              (std::vector<std::uint8_t>(want_addresses[i], want_addresses[i] + 4)));
    EXPECT_TRUE(all_zero(blob, at + 4, at + 16));
    EXPECT_EQ(get_u16(&blob[at + 16]), 2u);
    EXPECT_EQ(blob[at + 18], want_lengths[i]);
    EXPECT_TRUE(all_zero(blob, at + 19, at + 24));
  }
}

TEST(WireGuardBlob, AdditionLayout) {
  const auto blob = build_addition(key_of(100), {*parse_ipv4("8.8.4.4"), *parse_ipv4("9.9.9.9")});
  ASSERT_EQ(blob.size(), 264u);
  EXPECT_TRUE(all_zero(blob, 0, 72)) << "no interface flags, port or keys";
  EXPECT_EQ(get_u32(&blob[72]), 1u);
  EXPECT_EQ(get_u32(&blob[80]), 129u);
  EXPECT_EQ(blob[88], 100);
  EXPECT_TRUE(all_zero(blob, 120, 208)) << "no keepalive, no endpoint";
  EXPECT_EQ(get_u32(&blob[208]), 2u);
  EXPECT_EQ(blob[216], 8);
  EXPECT_EQ(blob[240], 9);
  for (std::size_t at : {216u, 240u}) {
    EXPECT_EQ(get_u16(&blob[at + 16]), 2u);
    EXPECT_EQ(blob[at + 18], 32);
  }
}

TEST(WireGuardBlob, ReadBackGivesTheFirstPeerOnly) {
  auto blob = build_full_config(key_of(1), key_of(2), 0, 1, {{0, 32}});
  put_u64(&blob[184], 1111);
  put_u64(&blob[192], 2222);
  put_u64(&blob[200], 133000000000000000ULL);
  auto counters = first_peer_counters(blob.data(), blob.size());
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->tx_bytes, 1111u);
  EXPECT_EQ(counters->rx_bytes, 2222u);
  EXPECT_EQ(counters->last_handshake, 133000000000000000ULL);

  EXPECT_FALSE(first_peer_counters(blob.data(), 100)) << "cut inside the peer";
  put_u32(&blob[72], 0);
  EXPECT_FALSE(first_peer_counters(blob.data(), blob.size())) << "zero peers, counters ignored";
}

TEST(WireGuardLoader, MissingLibraryStaysMissingForTheProcess) {
  FakeWireGuard driver;
  driver.library_present = false;
  WireGuardLoader loader(driver);
  ASSERT_FALSE(loader.get());
  EXPECT_EQ(loader.get().error(), "Не найден wireguard.dll — переустановите приложение");

  driver.library_present = true;  // put in place after the first attempt
  EXPECT_EQ(loader.get().error(), "Не найден wireguard.dll — переустановите приложение");
  EXPECT_EQ(driver.loads(), 1);
}

TEST(WireGuardLoader, AnyMissingEntryPointMeansDamaged) {
  const char* names[] = {"WireGuardCreateAdapter",    "WireGuardCloseAdapter",
                         "WireGuardGetAdapterLUID",   "WireGuardSetConfiguration",
                         "WireGuardGetConfiguration", "WireGuardSetAdapterState"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    FakeWireGuard driver;
    driver.missing_entry_points = {name};
    WireGuardLoader loader(driver);
    ASSERT_FALSE(loader.get());
    EXPECT_EQ(loader.get().error(), "wireguard.dll повреждён");
  }
  FakeWireGuard driver;
  WireGuardLoader loader(driver);
  auto api = loader.get();
  ASSERT_TRUE(api);
  EXPECT_NE(api.value().set_adapter_state, nullptr);
}

TEST(WireGuardLoader, ConcurrentFirstCallersShareOneAttempt) {
  FakeWireGuard driver;
  WireGuardLoader loader(driver);
  std::atomic<int> complete{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (loader.get()) ++complete;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(complete.load(), 8);
  EXPECT_EQ(driver.loads(), 1);
}

}  // namespace
}  // namespace trelk
