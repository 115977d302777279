/*
 * Builds generic netlink requests in a buffer of their own and sends them through the shared
 * netlink exchange; genl_family uses one to look a family name up through the kernel's control
 * family. The constructor writes the netlink header and genlmsghdr, callers append attributes
 * through header(), and send passes the whole message on and hands each answer to the callback.
 */
#include "platform/linux/genl_linux.hpp"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>

#include <cstring>

#include "platform/linux/netlink_linux.hpp"

namespace trelk::linux_nl {

namespace {

// Keeps the id only from a CTRL_ATTR_FAMILY_ID attribute that validates as a u16; every attribute
// returns MNL_CB_OK so parsing continues.
int family_attr(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == CTRL_ATTR_FAMILY_ID &&
      mnl_attr_validate(attr, MNL_TYPE_U16) >= 0) {
    *static_cast<std::optional<std::uint16_t>*>(data) = mnl_attr_get_u16(attr);
  }
  return MNL_CB_OK;
}

}  // namespace

GenlRequest::GenlRequest(std::uint16_t family, std::uint8_t command, std::uint8_t version,
                         std::uint16_t flags)
    : buffer_(MNL_SOCKET_BUFFER_SIZE) {
  header_ = mnl_nlmsg_put_header(buffer_.data());
  header_->nlmsg_type = family;
  header_->nlmsg_flags = NLM_F_REQUEST | flags;
  auto* genl = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(header_, sizeof(genlmsghdr)));
  genl->cmd = command;
  genl->version = version;
}

int GenlRequest::send(const std::function<void(const nlmsghdr*)>& each) {
  return exchange(NETLINK_GENERIC, header_, each);
}

std::size_t genl_attr_offset() {
  return sizeof(genlmsghdr);
}

std::optional<std::uint16_t> genl_family(const char* name) {
  GenlRequest request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, 1, 0);
  mnl_attr_put_strz(request.header(), CTRL_ATTR_FAMILY_NAME, name);
  std::optional<std::uint16_t> id;
  request.send([&](const nlmsghdr* h) {
    // Only control family answers are parsed, so `id` is set from nothing else.
    if (h->nlmsg_type != GENL_ID_CTRL) return;
    mnl_attr_parse(h, sizeof(genlmsghdr), family_attr, &id);
  });
  return id;
}

}  // namespace trelk::linux_nl
