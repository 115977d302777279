#include <gtest/gtest.h>

#include "shell/webview2_bridge.hpp"

namespace trelk {
namespace {

TEST(WebView2Origin, OnlyTheAppOriginItselfAndItsAssetPaths) {
  struct Case {
    const char* url;
    std::optional<std::string> asset;  // nothing: off the origin
  };
  const Case cases[] = {
      {"https://ui.trelk.example/index.html", "index.html"},
      {"https://ui.trelk.example/", "index.html"},
      {"https://ui.trelk.example/?x=1#y", "index.html"},
      {"https://ui.trelk.example/assets/app.js?v=2", "assets/app.js"},
      {"https://ui.trelk.example/overlay.html#top", "overlay.html"},
      {"https://ui.trelk.example", std::nullopt},  // no path: never what a page reports
      {"https://ui.trelk.example.evil.example/", std::nullopt},
      {"https://ui.trelk.example:444/index.html", std::nullopt},
      {"http://ui.trelk.example/index.html", std::nullopt},
      {"https://evil.example/https://ui.trelk.example/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(app_asset_path(c.url), c.asset);
    EXPECT_EQ(on_app_origin(c.url), c.asset.has_value());
  }
}

TEST(WebView2Bridge, DispatchesOnlyOnOriginMessagesWithAWholeNumberId) {
  const std::string from = "https://ui.trelk.example/index.html";
  auto call = read_bridge_call(from, R"({"id":3,"cmd":"quit","args":{"a":1},"extra":true})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, Json(3));
  EXPECT_EQ(call->message, (Json{{"cmd", "quit"}, {"args", {{"a", 1}}}}));
  // A message without cmd still gets its answer (the dispatcher's error).
  EXPECT_TRUE(read_bridge_call(from, R"({"id":4})"));

  struct Drop {
    const char* name;
    std::string source, json;
  };
  const Drop drops[] = {
      {"off origin", "https://evil.example/", R"({"id":1,"cmd":"quit"})"},
      {"no id", from, R"({"cmd":"quit"})"},
      {"text id", from, R"({"id":"1","cmd":"quit"})"},
      {"fractional id", from, R"({"id":1.5,"cmd":"quit"})"},
      {"not an object", from, R"([1,"quit"])"},
      {"not JSON", from, "{id:1"},
  };
  for (const auto& d : drops) {
    SCOPED_TRACE(d.name);
    EXPECT_FALSE(read_bridge_call(d.source, d.json));
  }
}

TEST(WebView2Bridge, RepliesCarryTheIdWithOkOrError) {
  EXPECT_EQ(bridge_reply(Json(7), Json{{"b", 1}, {"a", nullptr}}),
            R"({"id":7,"ok":{"a":null,"b":1}})");
  EXPECT_EQ(bridge_reply(Json(8), Json(nullptr)), R"({"id":8,"ok":null})");
  EXPECT_EQ(bridge_reply(Json(9), CommandResult::failure("Нужны права администратора")),
            R"({"error":"Нужны права администратора","id":9,"kind":"other"})");
  EXPECT_NE(webview2_bridge_script().find("chrome.webview"), std::string_view::npos);
}

}  // namespace
}  // namespace trelk
