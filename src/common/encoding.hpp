#pragma once
// Text encodings every module shares: standard Base64 (RFC 4648, with padding)
// and trimming of white space, named for the white space each one removes.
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

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string TrimAsciiSpace(std::string_view s);

// s without leading and trailing Unicode white space: the ASCII set above and
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000. Bytes that are not well-formed UTF-8 are kept.
std::string TrimUnicodeSpace(std::string_view s);

}  // namespace tarvex
