#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace trelk {
namespace {

TEST(Base64, DecodesPaddedTextAndRejectsTheRest) {
  struct Row {
    const char* text;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"", std::string()},
      {"TWE=", std::string("Ma")},
      {"TQ==", std::string("M")},
      {"TWFu", std::string("Man")},
      {"+/8=\r\n", std::string("\xfb\xff")},
      {"TWE", std::nullopt},       // not a whole group
      {"TW=u", std::nullopt},      // padding inside a group
      {"TQ==TWFu", std::nullopt},  // padding before the end
      {"T=E=", std::nullopt},
      {"TW-u", std::nullopt},  // URL-safe alphabet is another encoding
      {"TW u", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(base64_decode(row.text), row.want);
  }
}

}  // namespace
}  // namespace trelk
