// UTF-8 decoding by the strict rules: overlong forms, surrogates and code
// points above U+10FFFF are invalid, and an invalid sequence counts as one
// bad byte, so text holding stray bytes decodes one byte at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;  // kRuneError for an invalid byte
  size_t width;    // bytes consumed, 1 for an invalid byte
  bool valid;      // false when the byte at the position is not valid UTF-8
};

// Decodes the character starting at s[i]; i must be < s.size().
Rune DecodeRune(std::string_view s, size_t i);

// Appends the UTF-8 encoding of a valid code point.
void AppendRune(std::string& out, char32_t r);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace vorn
