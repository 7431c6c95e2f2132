// The one policy for text from the network on a terminal, for the curses screen and the plain one alike.
#include "peertext.h"

#include "vornik.h"

#include <algorithm>
#include <cstdio>

namespace {

bool is_control(wchar_t wc) { return wc < 0x20 || (wc >= 0x7f && wc <= 0x9f); }

// Characters that show nothing of their own but reorder, join or hide what stands around them (the
// format characters), and the separators that would break a row: a peer could make a text read as
// something it is not.
bool is_invisible(wchar_t wc)
{
	struct range {
		wchar_t from, to;
	};
	static constexpr range kInvisible[] = {
		{0x00ad, 0x00ad},   {0x0600, 0x0605},	{0x061c, 0x061c},   {0x06dd, 0x06dd},	{0x070f, 0x070f},
		{0x0890, 0x0891},   {0x08e2, 0x08e2},	{0x180e, 0x180e},   {0x200b, 0x200f},	{0x2028, 0x202e},
		{0x2060, 0x2064},   {0x2066, 0x206f},	{0xfeff, 0xfeff},   {0xfff9, 0xfffb},	{0x110bd, 0x110bd},
		{0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
		{0xe0020, 0xe007f},
	};
	for (const range &r : kInvisible)
		if (wc >= r.from && wc <= r.to)
			return true;
	return false;
}

// Hands put the text piece by piece as the terminal is to get it: characters that stand as they are,
// and the spelling of the others. Runs of plain ASCII go in one piece; newlines and tabs are plain
// unless the text must stay on one line (one_line).
template <class Put>
void visible(std::string_view s, bool one_line, Put put)
{
	auto plain_byte = [one_line](char c) { return (c >= 0x20 && c < 0x7f) || (!one_line && (c == '\n' || c == '\t')); };
	for (size_t at = 0; at < s.size();) {
		size_t plain = at;
		while (plain < s.size() && plain_byte(s[plain]))
			++plain;
		if (plain > at)
			put(s.substr(at, plain - at));
		if ((at = plain) == s.size())
			break;
		text_unit u = next_unit(s, at);
		unsigned char byte = static_cast<unsigned char>(s[at]);
		if (shown_as_is(u) && !(one_line && (u.wc == '\n' || u.wc == '\t')))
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

bool shown_as_is(const text_unit &u) { return u.valid && !is_control(u.wc) && !is_invisible(u.wc); }

std::string spelled(const text_unit &u, unsigned char byte)
{
	char buf[16];
	if (u.valid && (u.wc < 0x20 || u.wc == 0x7f))
		std::snprintf(buf, sizeof buf, "^%c", static_cast<char>(u.wc ^ 0x40));
	else if (u.valid && u.wc > 0xff)
		std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(u.wc));
	else
		std::snprintf(buf, sizeof buf, "\\x%02x", u.valid ? static_cast<unsigned>(u.wc) : byte);
	return buf;
}

void add_visible(std::string &out, std::string_view s)
{
	visible(s, false, [&out](std::string_view piece) { out.append(piece); });
}

void add_one_line(std::string &out, std::string_view s)
{
	visible(s, true, [&out](std::string_view piece) { out.append(piece); });
}

void write_visible(FILE *out, const char *text)
{
	visible(text, false, [out](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), out); });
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
