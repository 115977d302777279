#pragma once
// The kernel's generic netlink interface to WireGuard devices (family "wireguard",
// version 1), written from its documented UAPI. Shared by the kernel driver and the
// tests' stand-in kernel.
#include <libmnl/libmnl.h>

#include <cstddef>
#include <cstdint>

namespace trelk::wg_genl {

inline constexpr const char* kFamilyName = "wireguard";
inline constexpr std::uint8_t kVersion = 1;
inline constexpr const char* kLinkKind = "wireguard";
inline constexpr std::size_t kKeyLength = 32;

// Commands. GET_DEVICE is only answered as a dump.
inline constexpr std::uint8_t kCmdGetDevice = 0;
inline constexpr std::uint8_t kCmdSetDevice = 1;

// Device attributes (top level of a message).
inline constexpr std::uint16_t kDeviceIfindex = 1;     // u32
inline constexpr std::uint16_t kDeviceIfname = 2;      // string
inline constexpr std::uint16_t kDevicePrivateKey = 3;  // 32 bytes; all zero clears it
inline constexpr std::uint16_t kDevicePublicKey = 4;   // 32 bytes, read only
inline constexpr std::uint16_t kDeviceFlags = 5;       // u32
inline constexpr std::uint16_t kDeviceListenPort = 6;  // u16
inline constexpr std::uint16_t kDeviceFwmark = 7;      // u32
inline constexpr std::uint16_t kDevicePeers = 8;       // nested: one nest per peer

inline constexpr std::uint32_t kDeviceReplacePeers = 1u << 0;

// Peer attributes (inside one peer's nest).
inline constexpr std::uint16_t kPeerPublicKey = 1;         // 32 bytes
inline constexpr std::uint16_t kPeerPresharedKey = 2;      // 32 bytes; all zero clears it
inline constexpr std::uint16_t kPeerFlags = 3;             // u32
inline constexpr std::uint16_t kPeerEndpoint = 4;          // sockaddr_in or sockaddr_in6
inline constexpr std::uint16_t kPeerKeepalive = 5;         // u16 seconds
inline constexpr std::uint16_t kPeerLastHandshake = 6;     // __kernel_timespec (16 bytes)
inline constexpr std::uint16_t kPeerRxBytes = 7;           // u64
inline constexpr std::uint16_t kPeerTxBytes = 8;           // u64
inline constexpr std::uint16_t kPeerAllowedIps = 9;        // nested: one nest per entry
inline constexpr std::uint16_t kPeerProtocolVersion = 10;  // u32

inline constexpr std::uint32_t kPeerRemoveMe = 1u << 0;
inline constexpr std::uint32_t kPeerReplaceAllowedIps = 1u << 1;
inline constexpr std::uint32_t kPeerUpdateOnly = 1u << 2;

// Allowed IP attributes (inside one entry's nest).
inline constexpr std::uint16_t kAllowedIpFamily = 1;    // u16, AF_INET or AF_INET6
inline constexpr std::uint16_t kAllowedIpAddress = 2;   // in_addr or in6_addr
inline constexpr std::uint16_t kAllowedIpCidrMask = 3;  // u8

// The attributes of a message after `offset` bytes of family header, or inside a
// nest, for a range-for: libmnl's iteration macros assign from void*, which C++
// refuses.
class Attrs {
 public:
  Attrs(const void* begin, const void* end)
      : begin_(static_cast<const char*>(begin)), end_(static_cast<const char*>(end)) {}
  class iterator {
   public:
    iterator(const char* at, const char* end) : at_(at), end_(end) { settle(); }
    const nlattr* operator*() const { return reinterpret_cast<const nlattr*>(at_); }
    iterator& operator++() {
      at_ = reinterpret_cast<const char*>(mnl_attr_next(**this));
      settle();
      return *this;
    }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    // A truncated or malformed attribute ends the walk.
    void settle() {
      if (at_ != end_ && !mnl_attr_ok(**this, static_cast<int>(end_ - at_))) at_ = end_;
    }
    const char* at_;
    const char* end_;
  };
  iterator begin() const { return {begin_, end_}; }
  iterator end() const { return {end_, end_}; }

 private:
  const char* begin_;
  const char* end_;
};

inline Attrs attrs(const nlmsghdr* h, std::size_t offset) {
  return {mnl_nlmsg_get_payload_offset(h, offset), mnl_nlmsg_get_payload_tail(h)};
}

inline Attrs nested(const nlattr* nest) {
  return {mnl_attr_get_payload(nest), reinterpret_cast<const char*>(nest) + nest->nla_len};
}

}  // namespace trelk::wg_genl
