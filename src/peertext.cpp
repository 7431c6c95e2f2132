// The one policy for text from the network on a terminal, for the curses screen and the plain one alike.
#include "peertext.h"

#include "vornik.h"

#include <algorithm>
#include <cstdio>

namespace {

bool is_control(wchar_t wc) { return wc < 0x20 || (wc >= 0x7f && wc <= 0x9f); }

// Hands put the text piece by piece as the terminal is to get it: characters that stand as they are,
// and the spelling of the others. Runs of plain ASCII go in one piece. A plain terminal decodes bytes
// itself, so there a byte that is no character but no C1 control either may stand (strays_kept).
template <class Put>
void visible(std::string_view s, bool strays_kept, Put put)
{
	for (size_t at = 0; at < s.size();) {
		size_t plain = at;
		while (plain < s.size() && ((s[plain] >= 0x20 && s[plain] < 0x7f) || s[plain] == '\n' || s[plain] == '\t'))
			++plain;
		if (plain > at)
			put(s.substr(at, plain - at));
		if ((at = plain) == s.size())
			break;
		text_unit u = next_unit(s, at);
		unsigned char byte = static_cast<unsigned char>(s[at]);
		if (shown_as_is(u) || (strays_kept && !u.valid && byte >= 0xa0))
			put(s.substr(at, u.len));
		else
			put(spelled(u, byte));
		at += u.len;
	}
}

// The start of text that fits max_bytes in whole characters; columns, when asked, gets what it takes.
size_t cut(std::string_view text, size_t max_bytes, size_t *columns)
{
	size_t at = 0, cols = 0;
	while (at < text.size()) {
		text_unit u = next_unit(text, at);
		if (at + u.len > max_bytes)
			break;
		at += u.len;
		cols += u.valid ? static_cast<size_t>(std::max(wcwidth(u.wc), 0)) : 1;
	}
	if (columns)
		*columns = cols;
	return at;
}

} // namespace

text_unit next_unit(std::string_view s, size_t at)
{
	std::mbstate_t state{};
	wchar_t wc = 0;
	size_t n = std::mbrtowc(&wc, s.data() + at, s.size() - at, &state);
	if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2))
		return {1, false, 0};
	if (n == 0)
		return {1, true, 0};
	return {n, true, wc};
}

bool shown_as_is(const text_unit &u) { return u.valid && !is_control(u.wc); }

std::string spelled(const text_unit &u, unsigned char byte)
{
	char buf[16];
	if (u.valid && (u.wc < 0x20 || u.wc == 0x7f))
		std::snprintf(buf, sizeof buf, "^%c", static_cast<char>(u.wc ^ 0x40));
	else
		std::snprintf(buf, sizeof buf, "\\x%02x", u.valid ? static_cast<unsigned>(u.wc) : byte);
	return buf;
}

void add_visible(std::string &out, std::string_view s)
{
	visible(s, false, [&out](std::string_view piece) { out.append(piece); });
}

void write_visible(FILE *out, const char *text)
{
	visible(text, true, [out](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), out); });
}

std::string indented(std::string_view text)
{
	bool ends = !text.empty() && text.back() == '\n';
	if (ends)
		text.remove_suffix(1);
	std::string out;
	out.reserve(text.size() + 1);
	for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
		out.append(text.substr(0, nl + 1));
		out += "  ";
	}
	out.append(text);
	if (ends)
		out += '\n';
	return out;
}

std::string one_row(std::string_view id)
{
	std::string out;
	for (char c : id) {
		if (c == '\n')
			out += "^J";
		else
			out += c;
	}
	return out;
}

size_t whole_characters(std::string_view text, size_t max_bytes) { return cut(text, max_bytes, nullptr); }

size_t cut_to_characters(std::string &text, size_t max_bytes)
{
	size_t columns = 0;
	text.resize(cut(text, max_bytes, &columns));
	return columns;
}

size_t last_character_start(std::string_view text)
{
	size_t at = 0, last = 0;
	while (at < text.size()) {
		last = at;
		at += next_unit(text, at).len;
	}
	return last;
}
