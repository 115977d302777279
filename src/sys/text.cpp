/*
 * Converts OS text to UTF-8 and lower-cases it. utf16_to_utf8_lossy joins surrogate pairs into
 * code points and encodes each one with append_utf8. lower_full lowers pure ASCII byte by byte.
 * Other text is decoded with decode_utf8, and each code point goes through the caller's CaseMap,
 * except U+0130 and capital sigma, which get their own rules. The result is re-encoded with
 * append_utf8. final_sigma looks at the neighbours of a capital sigma, skips case_ignorable
 * characters, and judges the rest as cased or not through the same CaseMap.
 */
#include "sys/text.hpp"

#include <vector>

namespace trelk {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Picks 1 to 4 bytes by the size of the code point. For example, U+00E9 is below 0x800, so it
// becomes 0xC0|(0xE9>>6)=0xC3 and then 0x80|0x29=0xA9. It does not check for surrogates or for
// values above U+10FFFF.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Strict decoding: overlong forms, surrogates and values above U+10FFFF are
// invalid, and each invalid sequence yields one U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += b;
      ++i;
      continue;
    }
    // The lead byte sets the length: 0xC2-0xDF gives 2, 0xE0-0xEF gives 3 and 0xF0-0xF4 gives 4.
    // Continuation bytes and the overlong leads 0xC0 and 0xC1 give 0.
    int len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    // Leads 0xF5-0xFF fall into the 3-byte branch above, so they are zeroed here.
    if (b >= 0xF5) len = 0;
    char32_t c = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    int got = 1;
    // Stops at the first byte that is not a continuation, so a cut-short sequence never swallows
    // the lead byte of the next character.
    while (len && got < len && i + got < s.size() &&
           (static_cast<unsigned char>(s[i + got]) & 0xC0) == 0x80) {
      c = (c << 6) | (static_cast<unsigned char>(s[i + got]) & 0x3F);
      ++got;
    }
    // Two-byte overlongs are already excluded by the range of the lead byte. Three- and four-byte
    // overlongs fail the value floors here.
    bool valid = len && got == len && !(len == 3 && c < 0x800) && !(len == 4 && c < 0x10000) &&
                 c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    out += valid ? c : kReplacement;
    // An invalid sequence skips only the bytes it consumed. For example, E2 82 followed by 'A'
    // consumes two bytes, so it yields one U+FFFD and then 'A'.
    i += valid ? len : (got > 1 ? got : 1);
  }
  return out;
}

bool cased(char32_t c, const CaseMap& map) {
  // ASCII is judged without the map.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return map.lower(c) != c || map.upper(c) != c;
}

// The characters that the final-sigma rule looks through: apostrophes, dots,
// colons and combining marks (the common part of Unicode's case-ignorable set).
bool case_ignorable(char32_t c) {
  return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`' || c == 0xB7 || c == 0x2019 ||
         (c >= 0x300 && c <= 0x36F);
}

// Returns true only if a cased character comes before the sigma and no cased character comes after
// it, with ignorables skipped on both sides. The end of the string counts as nothing following. In
// "ΟΔΟΣ." the Ο comes before and only '.' follows, so the result is true.
bool final_sigma(const std::u32string& s, std::size_t at, const CaseMap& map) {
  std::size_t i = at;
  bool before = false;
  while (i > 0) {
    --i;
    if (case_ignorable(s[i])) continue;
    before = cased(s[i], map);
    break;
  }
  if (!before) return false;
  for (std::size_t j = at + 1; j < s.size(); ++j) {
    if (case_ignorable(s[j])) continue;
    return !cased(s[j], map);
  }
  return true;
}

}  // namespace

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one is combined. For example, D83D DE00 gives 0x10000 +
    // (0x3D<<10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    append_utf8(out, c);
  }
  return out;
}

std::string lower_full(std::string_view utf8, const CaseMap& map) {
  bool ascii = true;
  for (char ch : utf8) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  // The fast path never decodes, so no U+FFFD is inserted here.
  if (ascii) {
    std::string out(utf8);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  auto chars = decode_utf8(utf8);
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    if (c < 0x80) {
      append_utf8(out, c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (c == 0x130) {  // capital I with dot above: "i" + combining dot above
      append_utf8(out, 'i');
      append_utf8(out, 0x307);
    } else if (c == 0x3A3) {
      // 0x3C2 is the final form ς and 0x3C3 the ordinary σ.
      append_utf8(out, final_sigma(chars, i, map) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, map.lower(c));
    }
  }
  return out;
}

}  // namespace trelk
