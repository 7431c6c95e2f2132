// Account ids and group names: what is valid, case folding, and text safe to put in a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ymsgd {

constexpr size_t kMaxId = 64;
constexpr size_t kMaxGroup = 64;

// 1..64 characters of [A-Za-z0-9_.-].
bool valid_id(std::string_view id);
// 1..64 bytes without the characters that would break a list line (':' ',' CR LF).
bool valid_group(std::string_view group);

// ASCII lower case: ids compare without regard to case.
std::string lower(std::string_view s);
// Lower-cases into buf (at least s.size() bytes) and returns a view of it.
std::string_view lower_into(std::string_view s, char *buf);

// How many characters v takes in decimal: for sizing what is written as text.
constexpr size_t decimal_digits(uint64_t v)
{
	size_t n = 1;
	for (; v >= 10; v /= 10)
		++n;
	return n;
}

// At most max bytes of s, control and non-ASCII bytes as \xNN, for one log line.
std::string log_safe(std::string_view s, size_t max = kMaxId);

// s cut to at most max bytes without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, size_t max);

} // namespace ymsgd
