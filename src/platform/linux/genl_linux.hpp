#pragma once
// Generic netlink requests (nl80211, ethtool) over libmnl, one socket each.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <linux/netlink.h>

namespace trelk::linux_nl {

// The id of a generic netlink family in the calling thread's network namespace, or
// nothing when the kernel has no such family (no wireless stack, say).
std::optional<std::uint16_t> genl_family(const char* name);

// One request: the headers are set up here, attributes go on with mnl_attr_put_*.
class GenlRequest {
 public:
  GenlRequest(std::uint16_t family, std::uint8_t command, std::uint8_t version,
              std::uint16_t flags);
  // `header_` points into `buffer_`: a move keeps the storage, a copy would not.
  GenlRequest(const GenlRequest&) = delete;
  GenlRequest& operator=(const GenlRequest&) = delete;
  GenlRequest(GenlRequest&&) = default;
  nlmsghdr* header() { return header_; }
  // 0 or the errno of the failure; `each` sees every answer message.
  int send(const std::function<void(const nlmsghdr*)>& each = [](const nlmsghdr*) {});

 private:
  std::vector<char> buffer_;
  nlmsghdr* header_;
};

// The attributes of a generic netlink message start after its genlmsghdr.
std::size_t genl_attr_offset();

}  // namespace trelk::linux_nl
