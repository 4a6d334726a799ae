// UTF-8 decoding with the strict rules of the wire formats: overlong forms,
// surrogates and values above U+10FFFF are invalid and decode as one byte of
// kRuneError.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tq::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;
  size_t width;  // bytes consumed; 1 for an invalid byte, 0 for empty input
};

// The first character of `s`; {kRuneError, 1} when it is not valid UTF-8.
Decoded Decode(std::string_view s);
void Append(std::string& out, char32_t r);
bool Valid(std::string_view s);
size_t RuneCount(std::string_view s);
// The longest prefix of `s` holding at most `n` characters.
std::string_view TruncateRunes(std::string_view s, size_t n);
// Whether a character prints as itself in quoted texts: letters, marks,
// numbers, punctuation, symbols and the ASCII space; not control, format,
// separator (other than the space), private-use or surrogate code points.
bool IsPrint(char32_t r);

}  // namespace tq::utf8
