// Account ids and group names: validity, case folding and log-safe text.
#include "names.h"

namespace ymsgd {

namespace {

bool id_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
	       c == '-';
}

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

bool valid_id(std::string_view id)
{
	if (id.empty() || id.size() > kMaxId)
		return false;
	for (char c : id)
		if (!id_char(c))
			return false;
	return true;
}

bool valid_group(std::string_view group)
{
	if (group.empty() || group.size() > kMaxGroup)
		return false;
	return group.find_first_of(":,\r\n") == std::string_view::npos;
}

std::string lower(std::string_view s)
{
	std::string out(s);
	for (char &c : out)
		c = fold(c);
	return out;
}

std::string_view lower_into(std::string_view s, char *buf)
{
	for (size_t i = 0; i < s.size(); ++i)
		buf[i] = fold(s[i]);
	return {buf, s.size()};
}

std::string log_safe(std::string_view s, size_t max)
{
	static constexpr char kHex[] = "0123456789abcdef";
	std::string out;
	for (size_t i = 0; i < s.size() && i < max; ++i) {
		auto c = static_cast<unsigned char>(s[i]);
		if (c < 0x20 || c >= 0x7f || c == '\\') {
			out += "\\x";
			out += kHex[c >> 4];
			out += kHex[c & 15];
		} else {
			out += static_cast<char>(c);
		}
	}
	if (s.size() > max)
		out += "...";
	return out;
}

std::string_view utf8_prefix(std::string_view s, size_t max)
{
	if (s.size() <= max)
		return s;
	size_t end = max;
	// Back up over continuation bytes so the cut falls before a sequence's first byte
	// (at most three: longer runs are not UTF-8 anyway).
	for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++i)
		--end;
	return s.substr(0, end);
}

} // namespace ymsgd
