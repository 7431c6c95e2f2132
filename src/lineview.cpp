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

// Output that bypassed the editor moved the cursor: draw prompt and line afresh on a row of their own.
void keep_in_step()
{
	in_step();
	std::vector<glyph> g = model_glyphs(ix);
	if (layout(g).back() == cursor())
		return;
	if (cursor().x != 0)
		waddch(stdscr, '\n');
	sl.prompt_at = cursor();
	sl.shown_from = 0;
	draw_all(model_glyphs(ix));
}

void show_bytes(std::string_view bytes)
{
	std::vector<glyph> g;
	add_glyphs(g, bytes, A_NORMAL);
	draw_all(g);
}

} // namespace

void append_bytes(const char *bytes, size_t n)
{
	// A NUL (Ctrl-@, or a key code whose low byte is 0) would end the line handed to the interpreter
	// early, so a shown "ab^@cd" would run as "ab": it is dropped like a character past the limit.
	if (n == 0 || ix + n > static_cast<size_t>(kLineMax) || std::memchr(bytes, 0, n))
		return;
	in_step();
	std::memcpy(mbuf + ix, bytes, n);
	ix += static_cast<int>(n);
	show_bytes(std::string_view(bytes, n));
}

void append_char(wint_t wc)
{
	char buf[MB_LEN_MAX];
	std::mbstate_t state{};
	size_t n = std::wcrtomb(buf, static_cast<wchar_t>(wc), &state);
	if (n == static_cast<size_t>(-1) || n == 0) {
		buf[0] = static_cast<char>(wc & 0xff);
		n = 1;
	}
	append_bytes(buf, n);
}

void append_input(const char *text)
{
	std::string_view s(text);
	for (size_t at = 0; at < s.size();) {
		size_t len = next_unit(s, at).len;
		append_bytes(s.data() + at, len);
		at += len;
	}
}

void delete_last()
{
	if (ix == 0)
		return;
	int last = static_cast<int>(last_character_start(std::string_view(mbuf, ix)));
	bkspace_handler();
	ix = last;
	if (sl.shown_from > ix)
		sl.shown_from = ix;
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

void bkspace_handler()
{
	if (ix == 0 || ix <= sl.shown_from)
		return;
	keep_in_step();
	int last = static_cast<int>(last_character_start(std::string_view(mbuf, ix)));
	std::vector<glyph> g = model_glyphs(last);
	size_t from = g.size();
	// A character of no width sits on the cell before it; that cell is drawn again without it.
	std::vector<glyph> removed;
	add_glyphs(removed, std::string_view(mbuf + last, ix - last), A_NORMAL);
	bool no_width = !removed.empty() && removed.front().width == 0;
	while (no_width && from > 0 && g[from - 1].width == 0)
		--from;
	if (no_width && from > 0)
		--from;
	repaint(g, from);
	wrefresh(stdscr);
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
}

void replace_input_line(const char *text)
{
	keep_in_step();
	std::string_view s(text);
	size_t n = whole_characters(s, static_cast<size_t>(kLineMax));
	std::memcpy(mbuf, s.data(), n);
	ix = static_cast<int>(n);
	sl.shown_from = 0;
	std::vector<glyph> prompt;
	add_glyphs(prompt, sl.prompt, sl.prompt_attr);
	repaint(model_glyphs(ix), prompt.size());
}
