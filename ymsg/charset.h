// Text conversion between a character set and UTF-8, behind y_str_to_utf8 / y_utf8_to_str.
#pragma once

#include <string>
#include <string_view>

namespace ymsg {

// The length of the well-formed UTF-8 sequence at the start of s, or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are not well-formed).
size_t utf8_sequence_length(std::string_view s);

// Bytes in codeset to UTF-8, and back; whatever does not convert becomes one '?' each
// (a byte of input in the first direction, a sequence or stray byte in the second).
std::string to_utf8(std::string_view in, const char *codeset);
std::string from_utf8(std::string_view in, const char *codeset);

} // namespace ymsg
