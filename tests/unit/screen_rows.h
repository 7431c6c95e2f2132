// Reading the curses screen back: a row's text and the attributes of its cells.
#pragma once

#include "terminal.h"

#include <climits>
#include <cwchar>
#include <string>
#include <vector>

#include <curses.h>

// The text of a screen row, blanks at its end left off; the cursor stays where it is.
inline std::string row_text(int y)
{
	int cy, cx;
	getyx(stdscr, cy, cx);
	wchar_t w[512] = {};
	mvwinnwstr(stdscr, y, 0, w, COLS);
	wmove(stdscr, cy, cx);
	std::string s;
	for (wchar_t *p = w; *p; ++p) {
		char mb[MB_LEN_MAX];
		std::mbstate_t st{};
		size_t n = std::wcrtomb(mb, *p, &st);
		s.append(mb, n);
	}
	while (!s.empty() && s.back() == ' ')
		s.pop_back();
	return s;
}

// The attributes of a row's cells, one letter each, up to the last that is not normal: m mine,
// p partner, o offline, x other, h heading, u usage, a blank for normal and ? for anything else.
inline std::string row_attrs(int y)
{
	static const struct {
		vornik_attr attr;
		char letter;
	} kLetters[] = {{ATTR_NORMAL, ' '}, {ATTR_MINE, 'm'},	 {ATTR_PARTNER, 'p'}, {ATTR_OFFLINE, 'o'},
			{ATTR_OTHER, 'x'},  {ATTR_HEADING, 'h'}, {ATTR_USAGE, 'u'}};
	int cy, cx;
	getyx(stdscr, cy, cx);
	std::string out;
	for (int x = 0; x < COLS; ++x) {
		attr_t a = static_cast<attr_t>(mvwinch(stdscr, y, x)) & (A_BOLD | A_REVERSE | A_COLOR);
		char letter = '?';
		for (const auto &l : kLetters)
			if (attr_bits(l.attr) == a)
				letter = l.letter;
		out += letter;
	}
	wmove(stdscr, cy, cx);
	out.erase(out.find_last_not_of(' ') + 1);
	return out;
}

// The rows from the top through the cursor's.
inline std::vector<std::string> rows_to_cursor()
{
	std::vector<std::string> rows;
	for (int y = 0; y <= getcury(stdscr); ++y)
		rows.push_back(row_text(y));
	return rows;
}
