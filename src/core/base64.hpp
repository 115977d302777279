#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trelk {

// Standard Base64 with its "=" padding; nothing for any other character or a
// length that is not a multiple of four. Trailing line ends are ignored, since
// key and signature files end with one.
std::optional<std::string> base64_decode(std::string_view text);

// Standard Base64 with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace trelk
