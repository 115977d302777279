#pragma once
// The page bridge's rules under WebView2, apart from COM so that every target
// tests them: the one origin the embedded pages live on, which request gets which
// asset, and the {id, cmd, args} / {id, ok | error} envelopes.
#include <optional>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "core/json.hpp"

namespace trelk {

// Never resolved: every request to it is answered from the embedded assets. Local
// storage belongs to this origin, so it must never change.
inline constexpr const char* kWebView2Origin = "https://ui.trelk.example/";

// True for a URL on the app's origin (scheme, host and port exactly).
bool on_app_origin(std::string_view url);

// The asset path a request on the origin asks for ("index.html"), without query
// or fragment; nothing for a URL off the origin. "/" asks for "index.html".
std::optional<std::string> app_asset_path(std::string_view url);

// A page message worth dispatching: its id and the {cmd, args} part.
struct BridgeCall {
  Json id;
  Json message;
};

// Nothing (the message is dropped unanswered) when `source` is off the origin, the
// text is not a JSON object, or its "id" is not a whole number.
std::optional<BridgeCall> read_bridge_call(std::string_view source, std::string_view json);

// {"id": id, "ok": value} or {"id": id, "error": text}.
std::string bridge_reply(const Json& id, const CommandResult& result);

// The shim the pages get before their own scripts (webview2_bridge.js).
std::string_view webview2_bridge_script();

}  // namespace trelk
