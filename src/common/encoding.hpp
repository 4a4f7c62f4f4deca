#pragma once
// Text encodings every module shares: standard Base64 (RFC 4648, with padding),
// hexadecimal, ASCII case folding (never the locale's), and trimming of white
// space, named for the white space each one removes.
#include <optional>
#include <string>
#include <string_view>

namespace tarvex {

// Standard Base64 of bytes, padded with "=" to a multiple of 4 characters.
std::string Base64Encode(std::string_view bytes);

// The bytes of standard, padded Base64 text; nothing when the text is not that
// (a length that is not a multiple of 4, a character outside the alphabet,
// padding anywhere but at the end, blanks or line breaks).
std::optional<std::string> Base64Decode(std::string_view text);

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The two hexadecimal digits of b appended to out.
inline void AppendHexByte(std::string& out, unsigned char b, bool upper = false) {
  const char* digits = upper ? kHexUpper : kHexLower;
  out += digits[b >> 4];
  out += digits[b & 0x0F];
}

// Lower-case hexadecimal of bytes, two digits each.
std::string HexEncode(std::string_view bytes);

// ASCII letters folded to lower case; every other byte kept.
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string AsciiLower(std::string_view s);

// Equal when ASCII letters are compared without their case.
bool EqualFoldAscii(std::string_view a, std::string_view b);
bool StartsWithFoldAscii(std::string_view s, std::string_view prefix);

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string TrimAsciiSpace(std::string_view s);

// s without leading and trailing Unicode white space: the ASCII set above and
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000. Bytes that are not well-formed UTF-8 are kept.
std::string TrimUnicodeSpace(std::string_view s);

}  // namespace tarvex
