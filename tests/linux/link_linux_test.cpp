// The client key's public half as WireGuard's own tool derives it.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "linux/child_linux.hpp"
#include "link/keypair.hpp"

namespace trelk {
namespace {

TEST(LinkKeysLinux, PublicKeyMatchesWgPubkey) {
  if (test::run({"/bin/sh", "-c", "command -v wg"}).empty()) GTEST_SKIP() << "wg is not installed";
  // Not clamped on purpose: the stored key is used as it is, only the derivation clamps.
  const std::string private_key = base64_encode(std::string(32, '\xff'));
  const std::string want =
      test::run({"/bin/sh", "-c", "echo " + private_key + " | wg pubkey"}).substr(0, 44);
  auto pub = x25519_public(*base64_decode(private_key));
  ASSERT_TRUE(pub);
  EXPECT_EQ(base64_encode(*pub), want);
}

}  // namespace
}  // namespace trelk
