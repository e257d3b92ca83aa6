/*
 * Converts between UTF-8 bytes and code points and looks code points up in a range table; the
 * functions share no state, and malformed input comes back as a result, not an exception.
 */
#include "base/utf8.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace vorn {

Rune DecodeRune(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  const Rune bad{kRuneError, 1, false};
  if (b0 < 0x80) return {b0, 1, true};
  size_t n;
  char32_t r;
  // The smallest code point that needs n bytes; a smaller result is an overlong form.
  char32_t min;
  // C0 and C1 could only start overlong forms, and 80 to BF only continue a sequence.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (i + n > s.size()) return bad;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800; ED A0 80 gives the surrogate D800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return bad;
  return {r, n, true};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {
struct Range {
  char32_t lo, hi;
};
// Must stay sorted and disjoint for the binary search; hi is inclusive.
constexpr Range kPrintable[] = {
#include "base/unicode_print.inc"
};
}  // namespace

bool IsPrint(char32_t r) {
  // Finds the first range starting after r, so only the one before it can hold r.
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](char32_t v, const Range& g) { return v < g.lo; });
  if (it == std::begin(kPrintable)) return false;
  return r <= std::prev(it)->hi;
}

}  // namespace vorn
