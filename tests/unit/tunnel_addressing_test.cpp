/*
 * Table-driven checks of the text parsers and the public-address test that tunnel setup relies on.
 * Each row runs under SCOPED_TRACE so a failure names its input. Accepted forms are compared after
 * formatting back to text, and refused forms must give the exact error text or an empty result.
 * The cases cover edge forms: a sign or leading zero in the prefix length, leading zeros in
 * octets, port zero, key padding and alphabet, and the first and last address of each non-public
 * block.
 */
#include <gtest/gtest.h>

#include "net/ping.hpp"
#include "wg/addressing.hpp"

namespace trelk {
namespace {

TEST(ParsePrefix, AcceptedAndRefusedForms) {
  struct Case {
    const char* text;
    const char* want;  // "A.B.C.D/N", or nullptr for "Неверный адрес {text}"
  };
  // A bare address gets /32. The length may carry a plus sign or leading zero, but an octet with a
  // leading zero, any space, a second slash or a length over 32 is refused.
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4/32"},
      {"10.8.0.2/24", "10.8.0.2/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.0/+24", "1.2.3.0/24"},
      {"1.2.3.0/024", "1.2.3.0/24"},
      {"255.255.255.255/32", "255.255.255.255/32"},
      {"1.2.3.0/33", nullptr},
      {"1.2.3.0/", nullptr},
      {"1.2.3.0/+", nullptr},
      {"1.2.3.0/-1", nullptr},
      {"1.2.3.0/24/1", nullptr},
      {"1.2.3.0/ 24", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {" 1.2.3.4", nullptr},
      {"", nullptr},
      {"host.example/24", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_prefix(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(format_ipv4(r.value().address) + "/" + std::to_string(r.value().prefix_length),
                c.want);
    } else {
      ASSERT_FALSE(r);
      // A refusal repeats the whole input after the fixed text, even when the input is empty.
      EXPECT_EQ(r.error(), std::string("Неверный адрес ") + c.text);
    }
  }
}

TEST(ParseEndpoint, AcceptedAndRefusedForms) {
  struct Case {
    const char* text;
    bool ok;
    std::uint16_t port;
  };
  // Port 0 and leading zeros in the port are taken, and 65536 is the first port out of range. A
  // sign, a trailing space, a host name, three octets or a second colon are refused.
  const Case cases[] = {
      {"5.6.7.8:443", true, 443},   {"5.6.7.8:0", true, 0},          {"5.6.7.8:65535", true, 65535},
      {"5.6.7.8:00443", true, 443}, {"5.6.7.8", false, 0},           {"5.6.7.8:", false, 0},
      {"5.6.7.8:70000", false, 0},  {"5.6.7.8:65536", false, 0},     {"5.6.7.8:+1", false, 0},
      {"5.6.7.8:443 ", false, 0},   {"relay.example:443", false, 0}, {"5.6.7:443", false, 0},
      {"5.6.7.8:44:3", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = parse_endpoint(c.text);
    ASSERT_EQ(e.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(format_ipv4(e->address), "5.6.7.8");
      EXPECT_EQ(e->port, c.port);
    }
  }
}

TEST(DecodeKey, OnlyCanonicalBase64OfThirtyTwoBytes) {
  // 32 bytes 0x00..0x1f.
  const std::string good = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  auto key = decode_key(good);
  ASSERT_TRUE(key);
  for (std::size_t i = 0; i < key->size(); ++i) EXPECT_EQ((*key)[i], i);
  // Checks the standard alphabet, where + and / are data symbols.
  auto symbols = decode_key("+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/8=");
  ASSERT_TRUE(symbols);
  EXPECT_EQ((*symbols)[0], 0xfb);

  // Refused: missing padding, surrounding whitespace, decoded lengths other than 32 bytes, and the
  // URL-safe alphabet.
  const char* bad[] = {
      "",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",     // padding missing
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n",  // not trimmed
      " AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",      // 31 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gIQ==",  // 34 bytes
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-=",      // URL alphabet
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_key(text));
  }
}

// The first and last address of every block that is not public, and the public
// neighbours on either side.
TEST(IsPublicIpv4, EdgesOfEveryRangeAndGap) {
  struct Block {
    const char* first;
    const char* last;
    const char* before;  // nullptr at the ends of the address space
    const char* after;
  };
  // A neighbour is also nullptr when it lies in another non-public block, as between the multicast
  // block and 240.0.0.0.
  const Block blocks[] = {
      {"0.0.0.0", "0.255.255.255", nullptr, "1.0.0.0"},
      {"10.0.0.0", "10.255.255.255", "9.255.255.255", "11.0.0.0"},
      {"100.64.0.0", "100.127.255.255", "100.63.255.255", "100.128.0.0"},
      {"127.0.0.0", "127.255.255.255", "126.255.255.255", "128.0.0.0"},
      {"169.254.0.0", "169.254.255.255", "169.253.255.255", "169.255.0.0"},
      {"172.16.0.0", "172.31.255.255", "172.15.255.255", "172.32.0.0"},
      {"192.0.0.0", "192.0.0.255", "191.255.255.255", "192.0.1.0"},
      {"192.0.2.0", "192.0.2.255", "192.0.1.255", "192.0.3.0"},
      {"192.168.0.0", "192.168.255.255", "192.167.255.255", "192.169.0.0"},
      {"198.51.100.0", "198.51.100.255", "198.51.99.255", "198.51.101.0"},
      {"203.0.113.0", "203.0.113.255", "203.0.112.255", "203.0.114.0"},
      {"224.0.0.0", "239.255.255.255", "223.255.255.255", nullptr},
      {"240.0.0.0", "255.255.255.255", nullptr, nullptr},
  };
  for (const auto& b : blocks) {
    SCOPED_TRACE(b.first);
    // parse_ipv4 is dereferenced without a check, so every entry in this table must be a
    // well-formed dotted address.
    EXPECT_FALSE(is_public_ipv4(*parse_ipv4(b.first)));
    EXPECT_FALSE(is_public_ipv4(*parse_ipv4(b.last)));
    if (b.before) {
      EXPECT_TRUE(is_public_ipv4(*parse_ipv4(b.before))) << b.before;
    }
    if (b.after) {
      EXPECT_TRUE(is_public_ipv4(*parse_ipv4(b.after))) << b.after;
    }
  }
  // The lab's game hosts live in the benchmarking block.
  for (const char* lab : {"198.18.0.0", "198.18.0.10", "198.19.255.255"}) {
    EXPECT_TRUE(is_public_ipv4(*parse_ipv4(lab))) << lab;
  }
}

}  // namespace
}  // namespace trelk
