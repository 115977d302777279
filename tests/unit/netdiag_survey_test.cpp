/*
 * Tests the Wi-Fi and connection helpers. band_of and channel_of map a frequency in kHz to a band
 * and a channel. wifi_survey turns a WifiReading into JSON with the band, channel, neighbour
 * count, 5 GHz presence, best channel and rate. connection_kind picks the connection kind from an
 * interface table, or returns the no-connection error.
 */
#include <gtest/gtest.h>

#include "net/survey.hpp"

namespace trelk {
namespace {

// The edge cases show these ranges: the 2.4 band runs from 2400000 to 2500999, 5 from 4900000 to
// 5900999, and 6 from 5925000 to 7125999. Channels are counted in whole MHz, with kHz truncated,
// and only on the 5 MHz grid. For example, 2472999 truncates to 2472 MHz, and (2472-2407)/5 gives
// 13, while 2473 MHz is off the grid and gives 0. Channel 14 covers 2484000 to 2484999.
TEST(WifiFrequency, BandAndChannelAtEveryEdge) {
  struct Case {
    std::uint32_t khz;
    const char* band;  // nullptr: none
    std::uint32_t channel;
  };
  const Case cases[] = {
      {2399999, nullptr, 0}, {2400000, "2.4", 0},   {2411999, "2.4", 0}, {2412000, "2.4", 1},
      {2437000, "2.4", 6},   {2472999, "2.4", 13},  {2473000, "2.4", 0}, {2483999, "2.4", 0},
      {2484000, "2.4", 14},  {2484999, "2.4", 14},  {2485000, "2.4", 0}, {2500999, "2.4", 0},
      {2501000, nullptr, 0}, {4899999, nullptr, 0}, {4900000, "5", 0},   {4999999, "5", 0},
      {5000000, "5", 0},     {5180000, "5", 36},    {5900999, "5", 180}, {5901000, nullptr, 0},
      {5924999, nullptr, 0}, {5925000, "6", 0},     {5934999, "6", 0},   {5935000, "6", 2},
      {5935999, "6", 2},     {5936000, "6", 0},     {5949999, "6", 0},   {5950000, "6", 0},
      {5955000, "6", 1},     {7115000, "6", 233},   {7125999, "6", 235}, {7126000, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.khz);
    auto band = band_of(c.khz);
    EXPECT_EQ(band ? std::string(band_text(*band)) : "none", c.band ? c.band : "none");
    EXPECT_EQ(channel_of(c.khz), c.channel);
  }
}

// kOwn is the connected access point. other(n) gives a distinct neighbour BSSID for each n.
constexpr Bssid kOwn = {0x02, 0, 0, 0, 0, 0x01};
Bssid other(std::uint8_t n) {
  return {0x02, 0, 0, 0, 1, n};
}
// ch24 gives the 2.4 GHz centre in kHz; channel 6 gives 2437000.
std::uint32_t ch24(std::uint32_t channel) {
  return (2407 + 5 * channel) * 1000;
}

// The larger rate, 144400 kbps, truncates to 144, which is the rateMbps every expectation here
// shows.
WifiReading connected(std::uint32_t channel_query, std::vector<WifiBss> bss) {
  WifiReading r;
  r.ssid = "home";
  r.bssid = kOwn;
  r.signal = 80;
  r.rx_rate_kbps = 144400;
  r.tx_rate_kbps = 72200;
  r.channel = channel_query;
  r.bss = std::move(bss);
  return r;
}

// On 2.4 GHz, a neighbour counts when its channel is within 4 of ours, and the connected BSSID's
// own entries never count. The best channel is the one among 1, 6 and 11 with the fewest such
// networks. Only 2.4 GHz gets advice. has5g needs another BSSID with the same SSID on the 5 or 6
// GHz band.
TEST(WifiSurvey, CountsNeighboursAndPicksTheQuietestChannel) {
  struct Case {
    const char* name;
    WifiReading reading;
    Json want;
  };
  auto survey = [](Json band, Json channel, Json neighbors, bool has5g, Json best) {
    return Json{{"ssid", "home"},     {"signal", 80},       {"band", band},
                {"channel", channel}, {"rateMbps", 144},    {"neighbors", neighbors},
                {"has5g", has5g},     {"bestChannel", best}};
  };
  std::vector<WifiBss> around_6;
  around_6.push_back({kOwn, "home", ch24(6)});
  std::uint8_t n = 1;
  for (std::uint32_t c : {1, 3, 6, 9, 13}) around_6.push_back({other(n++), "cafe", ch24(c)});

  const Case cases[] = {
      // 3, 6 and 9 lie within 4 channels; counts 1:2, 6:3, 11:2, the first lowest wins.
      {"channel 6 among 1, 3, 6, 9, 13", connected(6, around_6), survey("2.4", 6, 3, false, 1)},
      {"crowded low channels send the advice to 11",
       connected(1, {{kOwn, "home", ch24(1)},
                     {other(1), "a", ch24(2)},
                     {other(2), "b", ch24(3)},
                     {other(3), "c", ch24(4)}}),
       survey("2.4", 1, 3, false, 11)},
      {"5 GHz counts only its own channel",
       connected(36, {{kOwn, "home", 5180000},
                      {other(1), "a", 5180000},
                      {other(2), "b", 5200000},
                      {other(3), "c", ch24(6)}}),
       survey("5", 36, 1, false, nullptr)},
      {"same name on 5 GHz elsewhere",
       connected(6, {{kOwn, "home", ch24(6)}, {other(1), "home", 5500000}}),
       survey("2.4", 6, 0, true, 1)},
      {"same name on 6 GHz elsewhere",
       connected(6, {{kOwn, "home", ch24(6)}, {other(1), "home", 5955000}}),
       survey("2.4", 6, 0, true, 1)},
      {"the connected BSSID's other networks are ignored",
       connected(6, {{kOwn, "home", ch24(6)}, {kOwn, "home", 5500000}, {kOwn, "guest", ch24(6)}}),
       survey("2.4", 6, 0, false, 1)},
      {"the access point's frequency overrides the channel query",
       connected(6, {{kOwn, "home", 5955000}}), survey("6", 1, 0, false, nullptr)},
      {"a frequency outside the table keeps the queried band and channel",
       connected(149, {{kOwn, "home", 3000000}}), survey("5", 149, 0, false, nullptr)},
      {"failed list read",
       [] {
         // A missing list gives null for neighbours and for the best channel.
         auto r = connected(6, {});
         r.bss.reset();
         return r;
       }(),
       survey("2.4", 6, nullptr, false, nullptr)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wifi_survey(c.reading), c.want);
  }
}

// A failed channel query makes the band and channel come from the connected BSSID's entry in the
// list.
TEST(WifiSurvey, FailedChannelQuery) {
  // The list decides alone.
  auto r = connected(0, {{kOwn, "home", ch24(11)}, {other(1), "x", ch24(9)}});
  r.channel.reset();
  auto s = wifi_survey(r);
  EXPECT_EQ(s["band"], "2.4");
  EXPECT_EQ(s["channel"], 11);
  EXPECT_EQ(s["neighbors"], 1);

  // Neither: no band, no channel; only entries without a band on "channel 0" match.
  r = connected(0, {{other(1), "x", ch24(1)}, {other(2), "y", 3000000}});
  r.channel.reset();
  s = wifi_survey(r);
  EXPECT_EQ(s["band"], nullptr);
  EXPECT_EQ(s["channel"], nullptr);
  EXPECT_EQ(s["neighbors"], 1);
  EXPECT_EQ(s["bestChannel"], nullptr);
}

// The rate is the larger of rx and tx, divided by 1000 and truncated, and null below 1 Mbit/s. An
// empty SSID gives null. Invalid UTF-8 becomes U+FFFD, and the name is cut to 32 bytes.
TEST(WifiSurvey, NameAndRate) {
  struct Case {
    const char* name;
    std::string ssid;
    std::uint64_t rx, tx;
    Json want_ssid, want_rate;
  };
  const Case cases[] = {
      {"larger rate in whole Mbit/s", "home", 866700, 433300, "home", 866},
      {"below 1 Mbit/s", "home", 900, 900, "home", nullptr},
      {"exactly 1 Mbit/s", "home", 0, 1000, "home", 1},
      {"hidden network", "", 1000, 0, nullptr, 1},
      {"invalid UTF-8 replaced", "caf\xC3", 0, 0, "caf\xEF\xBF\xBD", nullptr},
      {"at most 32 bytes", std::string(40, 'n'), 0, 0, std::string(32, 'n'), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WifiReading r;
    r.ssid = c.ssid;
    r.rx_rate_kbps = c.rx;
    r.tx_rate_kbps = c.tx;
    auto s = wifi_survey(r);
    EXPECT_EQ(s["ssid"], c.want_ssid);
    EXPECT_EQ(s["rateMbps"], c.want_rate);
  }
  // A hidden network never claims 5 GHz through other hidden networks.
  WifiReading hidden = connected(6, {{kOwn, "", ch24(6)}, {other(1), "", 5500000}});
  hidden.ssid.clear();
  EXPECT_EQ(wifi_survey(hidden)["has5g"], false);
}

// Only rows that are hardware, up and connected count. When both a cable row and a Wi-Fi row
// count, the result is "ethernet". An empty or unreadable table gives the no-connection error.
TEST(ConnectionKind, CableWinsAndOnlyConnectedHardwareCounts) {
  auto row = [](std::uint32_t type, bool hardware, bool up, bool connected) {
    return InterfaceRow{1, "x", type, hardware, up, connected};
  };
  struct Case {
    const char* name;
    std::optional<std::vector<InterfaceRow>> table;
    const char* want;  // nullptr: "Нет подключения"
  };
  const Case cases[] = {
      {"cable and Wi-Fi", std::vector{row(71, true, true, true), row(6, true, true, true)},
       "ethernet"},
      {"Wi-Fi alone", std::vector{row(71, true, true, true), row(6, true, true, false)}, "wifi"},
      {"a virtual link that is up", std::vector{row(6, false, true, true)}, nullptr},
      {"up without media", std::vector{row(6, true, true, false)}, nullptr},
      {"media without up", std::vector{row(71, true, false, true)}, nullptr},
      {"another type", std::vector{row(24, true, true, true)}, nullptr},
      {"empty table", std::vector<InterfaceRow>{}, nullptr},
      {"unreadable table", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = connection_kind(c.table);
    if (c.want) {
      ASSERT_TRUE(kind) << kind.error();
      EXPECT_EQ(kind.value(), c.want);
    } else {
      ASSERT_FALSE(kind);
      EXPECT_EQ(kind.error(), "Нет подключения");
    }
  }
}

}  // namespace
}  // namespace trelk
