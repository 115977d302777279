#include "shell/webview2_bridge.hpp"

#include <cstring>

namespace trelk {

bool on_app_origin(std::string_view url) {
  // The origin ends in "/", so a longer host or a port cannot pass as a prefix.
  return url.substr(0, std::strlen(kWebView2Origin)) == kWebView2Origin;
}

std::optional<std::string> app_asset_path(std::string_view url) {
  if (!on_app_origin(url)) return std::nullopt;
  auto path = url.substr(std::strlen(kWebView2Origin));
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) return std::string("index.html");
  return std::string(path);
}

std::optional<BridgeCall> read_bridge_call(std::string_view source, std::string_view json) {
  if (!on_app_origin(source)) return std::nullopt;
  auto parsed = parse_json(std::string(json));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto id = parsed->find("id");
  if (id == parsed->end() || !id->is_number_integer()) return std::nullopt;
  BridgeCall call{*id, Json::object()};
  for (const char* key : {"cmd", "args"}) {
    if (auto it = parsed->find(key); it != parsed->end()) call.message[key] = *it;
  }
  return call;
}

std::string bridge_reply(const Json& id, const CommandResult& result) {
  Json reply = {{"id", id}};
  if (result) {
    reply["ok"] = result.value();
  } else {
    reply["error"] = result.error();
    reply["kind"] = std::string(kind_name(result.kind()));
  }
  return to_text(reply);
}

}  // namespace trelk
