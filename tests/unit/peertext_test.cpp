// Network text for the terminal: control characters spelled out, newlines indented, cuts at whole characters.
#include "peertext.h"
#include "vornik.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string written(const char *in)
{
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	write_visible(f, in);
	std::fclose(f);
	std::string out(buf, len);
	std::free(buf);
	return out;
}

TEST(Visible, ControlCharactersAreSpelledOut)
{
	std::setlocale(LC_ALL, "C.UTF-8");
	// The curses screen and the plain terminal spell out the same: a byte that is no character is
	// never written raw, and neither is a character that reorders or hides the text around it.
	const struct {
		const char *in, *shown;
	} cases[] = {
		{"plain text", "plain text"},
		{"a\x1b[2Jb", "a^[[2Jb"},
		{"bell\x07", "bell^G"},
		{"del\x7f", "del^?"},
		{"csi \xc2\x9b" "31m", "csi \\x9b31m"},
		{"lone \x9b", "lone \\x9b"},
		{"latin \xe9!", "latin \\xe9!"},
		{"evil\xe2\x80\xaetxt.exe", "evil<U+202E>txt.exe"}, // right-to-left override
		{"a\xe2\x81\xa6" "b\xe2\x81\xa9", "a<U+2066>b<U+2069>"},  // an isolate
		{"zero\xe2\x80\x8bwidth\xef\xbb\xbf", "zero<U+200B>width<U+FEFF>"},
		{"row\xe2\x80\xa8" "break", "row<U+2028>break"},
		{"soft\xc2\xadhyphen", "soft\\xadhyphen"},
		{"tag\xf3\xa0\x80\x81", "tag<U+E0001>"},
		{"lines\nand\ttabs", "lines\nand\ttabs"},
		{"caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad"},
		{"cr\rover", "cr^Mover"},
	};
	for (auto &c : cases) {
		std::string screen;
		add_visible(screen, c.in);
		EXPECT_EQ(screen, c.shown) << c.in;
		EXPECT_EQ(written(c.in), c.shown) << c.in;
	}
}

TEST(Visible, ARecordOfOneLineSpellsItsLineBreaksToo)
{
	std::setlocale(LC_ALL, "C.UTF-8");
	std::string line;
	add_one_line(line, "from\r\nINF: forged\tline\x1b[2J\xe2\x80\xae");
	EXPECT_EQ(line, "from^M^JINF: forged^Iline^[[2J<U+202E>");
}

TEST(PeerText, NewlinesInsideContinueIndentedAndIdsStayOnOneRow)
{
	const struct {
		const char *in, *indented;
	} cases[] = {
		{"a\nb", "a\n  b"}, {"a\n", "a\n"}, {"a\n\n", "a\n  \n"}, {"\nx\ny", "\n  x\n  y"}, {"", ""}, {"\n", "\n"},
	};
	for (auto &c : cases)
		EXPECT_EQ(indented(c.in), c.indented) << c.in;
	EXPECT_EQ(one_row("ev\nil\n"), "ev^Jil^J");
	EXPECT_EQ(one_row("tab\tkept"), "tab\tkept");
}

TEST(PeerText, CutsKeepWholeCharacters)
{
	std::setlocale(LC_ALL, "C.UTF-8");
	const struct {
		const char *in;
		size_t max;
		const char *kept;
		size_t columns;
	} cases[] = {
		{"abc", 2, "ab", 2},
		{"\xc3\xa9\xe4\xb8\xad", 4, "\xc3\xa9", 1},
		{"\xc3\xa9\xe4\xb8\xad", 5, "\xc3\xa9\xe4\xb8\xad", 3},
		{"\xe4\xb8\xad", 2, "", 0},
		{"a\xff" "b", 9, "a\xff" "b", 3}, // a byte that is no character takes one column
		{"a\xcc\x81", 9, "a\xcc\x81", 1}, // a combining accent takes none
	};
	for (auto &c : cases) {
		std::string text = c.in;
		EXPECT_EQ(cut_to_characters(text, c.max), c.columns) << c.in;
		EXPECT_EQ(text, c.kept) << c.in;
		EXPECT_EQ(whole_characters(c.in, c.max), std::string(c.kept).size()) << c.in;
	}
	EXPECT_EQ(last_character_start("a\xc3\xa9"), 1u);
	EXPECT_EQ(last_character_start("a\xff"), 1u);
	EXPECT_EQ(last_character_start(""), 0u);
}

} // namespace
