// The self-test's two route questions, answered from the kernel's tables. Apart
// from route_linux.cpp: <net/if.h> and <linux/if.h> cannot meet in one file.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include "platform/linux/netlink_linux.hpp"
#include "platform/linux/tunnel_linux.hpp"

namespace trelk {

std::string LinuxRoutes::route_interface(const std::string& destination) {
  in_addr dst{};
  if (::inet_pton(AF_INET, destination.c_str(), &dst) != 1) return "";
  // The request's body is the route header followed by its one attribute, laid
  // out as netlink aligns them (both are multiples of four bytes).
  struct {
    rtmsg rt;
    rtattr attr;
    std::uint32_t address;
  } body{};
  static_assert(sizeof(body) == NLMSG_ALIGN(sizeof(rtmsg)) + RTA_LENGTH(4));
  body.rt.rtm_family = AF_INET;
  body.rt.rtm_dst_len = 32;
  body.attr.rta_type = RTA_DST;
  body.attr.rta_len = RTA_LENGTH(4);
  body.address = dst.s_addr;
  std::uint32_t oif = 0;
  bool ok = linux_nl::request(RTM_GETROUTE, 0, &body, sizeof(body), [&oif](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    mnl_attr_parse(
        h, sizeof(rtmsg),
        [](const nlattr* a, void* data) {
          if (mnl_attr_get_type(a) == RTA_OIF && mnl_attr_validate(a, MNL_TYPE_U32) >= 0) {
            *static_cast<std::uint32_t*>(data) = mnl_attr_get_u32(a);
          }
          return MNL_CB_OK;
        },
        &oif);
  });
  char name[IF_NAMESIZE] = {};
  if (!ok || oif == 0 || !::if_indextoname(oif, name)) return "";
  return name;
}

std::string LinuxRoutes::adapter_present(const std::string& name) {
  return ::if_nametoindex(name.c_str()) != 0 ? "True" : "False";
}

}  // namespace trelk
