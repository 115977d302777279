#pragma once
// Text of executable names as the OS hands them over: UTF-16 from Windows, bytes
// from Linux, both brought to lower-case UTF-8 the same way.
#include <string>
#include <string_view>

namespace trelk {

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// One-character case mappings of the OS (simple mappings; a character without one
// maps to itself).
struct CaseMap {
  char32_t (*lower)(char32_t);
  char32_t (*upper)(char32_t);
};

// Full Unicode lower-casing of UTF-8 text: the simple mappings of `map` plus the
// two rules that are not one-to-one, U+0130 -> "i" U+0307 and the final sigma.
// Invalid UTF-8 becomes U+FFFD. ASCII never reaches `map`.
std::string lower_full(std::string_view utf8, const CaseMap& map);

}  // namespace trelk
