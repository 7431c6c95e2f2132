// The prompt and the typed line on the screen: layout, drawing, wrapping, deleting and resizing.
#include "lineview.h"

#include "peertext.h"
#include "terminal.h"
#include "vornik.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

char mbuf[kLineSize];
int ix;

namespace {

constexpr int kLineMax = kLineSize - 1;

// One screen character of the prompt or the line, as the editor draws it.
struct glyph {
	wchar_t ch;
	int width;
	attr_t attr;
};

// The line is one row of text: every control character in it is spelled out, newlines and tabs too.
void add_glyphs(std::vector<glyph> &out, std::string_view text, attr_t attr)
{
	for (size_t at = 0; at < text.size();) {
		text_unit u = next_unit(text, at);
		if (!shown_as_is(u)) {
			for (char c : spelled(u, static_cast<unsigned char>(text[at])))
				out.push_back({static_cast<wchar_t>(c), 1, attr});
		} else {
			int w = wcwidth(u.wc);
			if (w < 0)
				out.push_back({L'?', 1, attr});
			else
				out.push_back({u.wc, w, attr});
		}
		at += u.len;
	}
}

struct spot {
	int y, x;
	bool operator==(const spot &) const = default;
};

// Moves p past a glyph of width w the way curses does: a wide glyph that does not fit wraps whole,
// and filling the last column wraps the cursor.
void advance(spot &p, int w, int cols)
{
	if (w == 0)
		return;
	if (p.x + w > cols && p.x > 0) {
		++p.y;
		p.x = 0;
	}
	p.x += w;
	if (p.x >= cols) {
		++p.y;
		p.x = 0;
	}
}

// The editor's picture of the screen: the prompt starts at prompt_at, and behind it stand the
// line's bytes from shown_from on (Ctrl-L, Ctrl-Q and the context keys draw a prompt without them).
struct screen_line {
	spot prompt_at{0, 0};
	std::string prompt;
	attr_t prompt_attr = A_NORMAL;
	int shown_from = 0;
} sl;

// The edit point, a byte offset into the line, and the line's length when it was set. A line that
// changed without the editor (Enter empties it by setting ix to 0) has its point at the end.
int edit_at;
int edit_len;

int edit_point() { return ix == edit_len ? edit_at : ix; }

void set_edit_point(int at)
{
	edit_at = at;
	edit_len = ix;
}

std::vector<glyph> model_glyphs(int upto)
{
	std::vector<glyph> g;
	add_glyphs(g, sl.prompt, sl.prompt_attr);
	if (upto > sl.shown_from)
		add_glyphs(g, std::string_view(mbuf + sl.shown_from, upto - sl.shown_from), A_NORMAL);
	return g;
}

spot cursor()
{
	spot p;
	getyx(stdscr, p.y, p.x);
	return p;
}

// Writes one glyph at the cursor; a scroll that the write caused moves the prompt's row up with the text.
void draw(const glyph &g)
{
	spot before = cursor();
	spot expect = before;
	advance(expect, g.width, COLS);
	wchar_t w[2] = {g.ch, 0};
	if (g.attr)
		wattron(stdscr, g.attr);
	waddnwstr(stdscr, w, 1);
	if (g.attr)
		wattroff(stdscr, g.attr);
	int scrolled = expect.y - cursor().y;
	if (scrolled > 0)
		sl.prompt_at.y -= scrolled;
}

void draw_all(const std::vector<glyph> &g)
{
	for (const glyph &x : g)
		draw(x);
}

// Where the cursor stands before each glyph, and (last) after all of them, from the prompt's start.
std::vector<spot> layout(const std::vector<glyph> &g)
{
	std::vector<spot> at;
	at.reserve(g.size() + 1);
	spot p = sl.prompt_at;
	for (const glyph &x : g) {
		at.push_back(p);
		advance(p, x.width, COLS);
	}
	at.push_back(p);
	return at;
}

// Clears the screen from glyph `from` on and draws the glyphs from there. When that place has
// scrolled off the top, the screen scrolls back down and the top row is drawn again.
void repaint(const std::vector<glyph> &g, size_t from)
{
	std::vector<spot> at = layout(g);
	if (at[from].y < 0) {
		int down = -at[from].y;
		wscrl(stdscr, -std::min(down, LINES));
		sl.prompt_at.y += down;
		for (spot &p : at)
			p.y += down;
		while (from > 0 && at[from - 1].y >= 0)
			--from;
		if (at[from].y < 0 && from < g.size()) {
			// A wide glyph that wrapped from the hidden row into row 0 starts at the row's beginning.
			at[from] = {0, 0};
		}
	}
	wmove(stdscr, at[from].y, at[from].x);
	wclrtobot(stdscr);
	for (size_t i = from; i < g.size(); ++i)
		draw(g[i]);
}

// Where glyph i (or, past the last, the end of the line) starts on the screen.
spot start_of(const std::vector<glyph> &g, size_t i)
{
	spot p = layout(g)[i];
	if (i < g.size() && p.x + g[i].width > COLS && p.x > 0)
		p = {p.y + 1, 0};
	return p;
}

// Where the terminal's cursor stands for the edit point. A line taller than the screen may have its
// point above the top row; the cursor then waits in the top left corner.
spot edit_spot()
{
	spot p = start_of(model_glyphs(ix), model_glyphs(std::max(edit_point(), sl.shown_from)).size());
	return p.y < 0 ? spot{0, 0} : p;
}

void put_cursor()
{
	spot p = edit_spot();
	wmove(stdscr, p.y, p.x);
}

// Output that bypassed the editor moved the cursor: draw prompt and line afresh on a row of their own.
void keep_in_step()
{
	in_step();
	if (edit_spot() == cursor())
		return;
	if (cursor().x != 0)
		waddch(stdscr, '\n');
	sl.prompt_at = cursor();
	sl.shown_from = 0;
	draw_all(model_glyphs(ix));
	put_cursor();
}

bool same(const glyph &a, const glyph &b) { return a.ch == b.ch && a.width == b.width && a.attr == b.attr; }

bool no_width_at(const std::vector<glyph> &g, size_t i) { return i < g.size() && g[i].width == 0; }

// The line changed from what `before` showed: the screen is drawn again from the first glyph that
// differs, and the cursor goes to the edit point.
void follow(const std::vector<glyph> &before)
{
	std::vector<glyph> now = model_glyphs(ix);
	size_t from = 0;
	while (from < before.size() && from < now.size() && same(before[from], now[from]))
		++from;
	// A character of no width sits on the cell before it, which is drawn again with or without it.
	if (no_width_at(before, from) || no_width_at(now, from)) {
		while (from > 0 && now[from - 1].width == 0)
			--from;
		if (from > 0)
			--from;
	}
	if (from < before.size() || from < now.size())
		repaint(now, from);
	put_cursor();
}

// The first character that starts at or after byte at: a byte put before another can join it into one
// character, and the edit point never stands inside a character.
int character_from(int at)
{
	std::string_view line(mbuf, ix);
	size_t p = 0;
	while (p < line.size() && p < static_cast<size_t>(at))
		p += next_unit(line, p).len;
	return static_cast<int>(p);
}

// Replaces the bytes [at, at + len) of the line with text and leaves the edit point at point.
void splice(int at, int len, std::string_view text, int point)
{
	keep_in_step();
	std::vector<glyph> before = model_glyphs(ix);
	std::memmove(mbuf + at + text.size(), mbuf + at + len, ix - at - len);
	text.copy(mbuf + at, text.size());
	ix += static_cast<int>(text.size()) - len;
	set_edit_point(character_from(point));
	if (sl.shown_from > ix)
		sl.shown_from = ix;
	follow(before);
}

int character_before(int at) { return static_cast<int>(last_character_start(std::string_view(mbuf, at))); }

int character_after(int at) { return at + static_cast<int>(next_unit(std::string_view(mbuf, ix), at).len); }

// A character that takes no cell goes with the one before it: the cursor never stops between them.
bool no_width(int at)
{
	text_unit u = next_unit(std::string_view(mbuf, ix), at);
	return shown_as_is(u) && wcwidth(u.wc) == 0;
}

void move_edit_point(int at)
{
	keep_in_step();
	set_edit_point(at);
	put_cursor();
}

bool blank(char c) { return c == ' ' || c == '\t'; }

void show_bytes(std::string_view bytes)
{
	std::vector<glyph> g;
	add_glyphs(g, bytes, A_NORMAL);
	draw_all(g);
}

} // namespace

void insert_bytes(const char *bytes, size_t n)
{
	// A NUL (Ctrl-@, or a key code whose low byte is 0) would end the line handed to the interpreter
	// early, so a shown "ab^@cd" would run as "ab": it is dropped like a character past the limit.
	if (n == 0 || ix + n > static_cast<size_t>(kLineMax) || std::memchr(bytes, 0, n))
		return;
	int at = edit_point();
	if (at < ix) {
		splice(at, 0, std::string_view(bytes, n), at + static_cast<int>(n));
		return;
	}
	in_step();
	std::memcpy(mbuf + ix, bytes, n);
	ix += static_cast<int>(n);
	set_edit_point(ix);
	show_bytes(std::string_view(bytes, n));
}

void insert_char(wint_t wc)
{
	char buf[MB_LEN_MAX];
	std::mbstate_t state{};
	size_t n = std::wcrtomb(buf, static_cast<wchar_t>(wc), &state);
	if (n == static_cast<size_t>(-1) || n == 0) {
		buf[0] = static_cast<char>(wc & 0xff);
		n = 1;
	}
	insert_bytes(buf, n);
}

void append_input(const char *text)
{
	std::string_view s(text);
	for (size_t at = 0; at < s.size();) {
		size_t len = next_unit(s, at).len;
		insert_bytes(s.data() + at, len);
		at += len;
	}
}

void bkspace_handler()
{
	int at = edit_point();
	if (at == 0 || at <= sl.shown_from)
		return;
	int start = character_before(at);
	splice(start, at - start, {}, start);
}

void delete_under()
{
	int at = edit_point();
	if (at == ix) {
		bkspace_handler();
		return;
	}
	splice(at, character_after(at) - at, {}, at);
}

void cut_before()
{
	int at = edit_point();
	splice(0, at, {}, 0);
}

void cut_after()
{
	int at = edit_point();
	splice(at, ix - at, {}, at);
}

void cut_word_before()
{
	int at = edit_point();
	int start = at;
	while (start > 0 && blank(mbuf[start - 1]))
		--start;
	while (start > 0 && !blank(mbuf[start - 1]))
		--start;
	splice(start, at - start, {}, start);
}

void cursor_left()
{
	int at = edit_point();
	if (at == 0)
		return;
	do
		at = character_before(at);
	while (at > 0 && no_width(at));
	move_edit_point(at);
}

void cursor_right()
{
	int at = edit_point();
	if (at == ix)
		return;
	do
		at = character_after(at);
	while (at < ix && no_width(at));
	move_edit_point(at);
}

void cursor_home() { move_edit_point(0); }

void cursor_end() { move_edit_point(ix); }

void leave_line()
{
	keep_in_step();
	std::vector<glyph> g = model_glyphs(ix);
	spot end = start_of(g, g.size());
	wmove(stdscr, end.y, end.x);
}

void prompt_again()
{
	drop_prompt();
	show_input_line();
}

void redraw_after_resize()
{
	in_step();
	spot p = sl.prompt_at;
	if (p.y < 0)
		p = {0, 0};
	if (p.x >= COLS)
		p = {p.y + 1, 0};
	if (p.y >= LINES) {
		// The prompt's row was cut off: make a blank row at the bottom for it.
		wscrl(stdscr, 1);
		p = {LINES - 1, 0};
	}
	sl.prompt_at = p;
	sl.shown_from = 0;
	repaint(model_glyphs(ix), 0);
	put_cursor();
	// Some terminals rewrap their old contents on a resize; paint everything from scratch.
	clearok(stdscr, TRUE);
	wrefresh(stdscr);
}

void drop_prompt()
{
	in_step();
	sl.prompt_at = cursor();
	if (cfg.message_mode) {
		sl.prompt = std::string(to_id) + " << ";
		sl.prompt_attr = attr_bits(ATTR_MINE);
	} else {
		sl.prompt = "Vornik $";
		sl.prompt_attr = A_NORMAL;
	}
	sl.shown_from = ix;
	std::vector<glyph> g;
	add_glyphs(g, sl.prompt, sl.prompt_attr);
	draw_all(g);
}

void erase_input_line()
{
	keep_in_step();
	spot p = sl.prompt_at.y < 0 ? spot{0, 0} : sl.prompt_at;
	wmove(stdscr, p.y, p.x);
	wclrtobot(stdscr);
	sl.prompt_at = p;
	sl.prompt.clear();
	sl.shown_from = ix;
}

void show_input_line()
{
	in_step();
	sl.shown_from = 0;
	show_bytes(std::string_view(mbuf, ix));
	put_cursor();
}

void replace_input_line(const char *text)
{
	keep_in_step();
	std::string_view s(text);
	size_t n = whole_characters(s, static_cast<size_t>(kLineMax));
	std::memcpy(mbuf, s.data(), n);
	ix = static_cast<int>(n);
	set_edit_point(ix);
	sl.shown_from = 0;
	std::vector<glyph> prompt;
	add_glyphs(prompt, sl.prompt, sl.prompt_attr);
	repaint(model_glyphs(ix), prompt.size());
}
