// The terminal: curses set-up, colours, the prompt, the shell escape and the line editor.
#include "vkcontext.h"
#include "vkgroup.h"
#include "vkhistory.h"
#include "vornik.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <curses.h>
#include <term.h>
#include <strings.h>
#include <unistd.h>

char mbuf[kLineSize];
int ix;

namespace {

constexpr int kLineMax = kLineSize - 1;

attr_t attr_bits(vornik_attr attr)
{
	switch (attr) {
	case ATTR_NORMAL:
		return A_NORMAL;
	case ATTR_MINE:
		return COLOR_PAIR(2);
	case ATTR_PARTNER:
		return COLOR_PAIR(3);
	case ATTR_OFFLINE:
		return A_BOLD | COLOR_PAIR(1);
	case ATTR_OTHER:
		return A_BOLD | COLOR_PAIR(2);
	case ATTR_HEADING:
		return A_BOLD | COLOR_PAIR(3);
	case ATTR_USAGE:
		return A_REVERSE | COLOR_PAIR(5);
	}
	return A_NORMAL;
}

// One character of text as the terminal gets it: its bytes, and its code when they decode in the locale.
struct unit {
	size_t len;
	bool valid;
	wchar_t wc;
};

unit next_unit(std::string_view s, size_t at)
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

bool is_control(wchar_t wc) { return wc < 0x20 || (wc >= 0x7f && wc <= 0x9f); }

// How a control character, or a byte that is no character, is spelled out: ^[ for C0 and DEL, \x9b for the rest.
std::string spelled(unit u, unsigned char byte)
{
	char buf[16];
	if (u.valid && (u.wc < 0x20 || u.wc == 0x7f))
		std::snprintf(buf, sizeof buf, "^%c", static_cast<char>(u.wc ^ 0x40));
	else
		std::snprintf(buf, sizeof buf, "\\x%02x", u.valid ? static_cast<unsigned>(u.wc) : byte);
	return buf;
}

// One screen character of the prompt or the line, as the editor draws it.
struct glyph {
	wchar_t ch;
	int width;
	attr_t attr;
};

void add_glyphs(std::vector<glyph> &out, std::string_view text, attr_t attr)
{
	for (size_t at = 0; at < text.size();) {
		unit u = next_unit(text, at);
		if (!u.valid || is_control(u.wc)) {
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

// Drawing the prompt and line after every line of a burst costs more than the lines themselves.
bool input_lifted;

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
	std::vector<glyph> g = model_glyphs(ix);
	if (layout(g).back() == cursor())
		return;
	if (cursor().x != 0)
		waddch(stdscr, '\n');
	sl.prompt_at = cursor();
	sl.shown_from = 0;
	g = model_glyphs(ix);
	for (const glyph &x : g)
		draw(x);
}

// The start of the line's last character, found from the start so that it splits as the echo did.
int last_unit_start()
{
	std::string_view line(mbuf, ix);
	size_t at = 0, last = 0;
	while (at < line.size()) {
		last = at;
		at += next_unit(line, at).len;
	}
	return static_cast<int>(last);
}

void append_bytes(const char *bytes, size_t n)
{
	// A NUL (Ctrl-@, or a key code whose low byte is 0) would end the line handed to the interpreter
	// early, so a shown "ab^@cd" would run as "ab": it is dropped like a character past the limit.
	if (n == 0 || ix + n > static_cast<size_t>(kLineMax) || std::memchr(bytes, 0, n))
		return;
	std::memcpy(mbuf + ix, bytes, n);
	ix += static_cast<int>(n);
	std::vector<glyph> g;
	add_glyphs(g, std::string_view(bytes, n), A_NORMAL);
	for (const glyph &x : g)
		draw(x);
}

// A typed character goes into the line in the locale's encoding; one that has none keeps its low byte.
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

void delete_last()
{
	if (ix == 0)
		return;
	int last = last_unit_start();
	bkspace_handler();
	ix = last;
	if (sl.shown_from > ix)
		sl.shown_from = ix;
}

// The prompt and the whole line again after a resize, from where the prompt stood as far as it survived.
void on_resize()
{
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

void finish_line()
{
	curiter = curindex - 1;
	printw("%c", '\n');
	if (ix == 0) {
		drop_prompt();
		return;
	}
	mbuf[ix] = '\0';
	ix = 0;
	process_commands(mbuf);
	drop_prompt();
}

// How many buddy nodes, walked in numbered order, have an id beginning with prefix (any letter case);
// followed becomes the id of the last of them.
size_t count_matches(std::string_view prefix, std::string &followed)
{
	size_t count = 0;
	for (YGroupList *g = buddygroups; g; g = numbered_next(buddygroups, g))
		for (yahoo_account_list *b = g->ya_list; b; b = numbered_next(g->ya_list, b)) {
			const char *id = b->ya->yahoo_id;
			if (std::strlen(id) >= prefix.size() && strncasecmp(id, prefix.data(), prefix.size()) == 0) {
				++count;
				followed = id;
			}
		}
	return count;
}

// Completes the id after "talk" with what every matching id shares. When growth runs out (the followed
// id ends at the grown prefix while all first matches still match), that whole prefix is the shared one.
void try_auto_complete()
{
	std::string_view line(mbuf, ix);
	size_t at = !line.empty() && line[0] == '!' ? 1 : 0;
	if (line.size() < at + 5 || strncasecmp(line.data() + at, "talk", 4) != 0)
		return;
	if (!buddygroups)
		return;
	// Copied: appending moves the line under a view of it.
	std::string typed(line.substr(at + 5));
	if (typed.size() > kShortText - 1)
		return;
	std::string followed;
	size_t first = count_matches(typed, followed);
	if (first == 0)
		return;
	std::string shared;
	if (first == 1) {
		shared = followed;
	} else {
		std::string grown = typed;
		for (;;) {
			if (followed.size() <= grown.size()) {
				shared = followed.substr(0, grown.size());
				break;
			}
			grown += followed[grown.size()];
			if (count_matches(grown, followed) < first) {
				shared = followed.substr(0, grown.size() - 1);
				break;
			}
		}
	}
	if (shared.size() > typed.size())
		append_input(shared.c_str() + typed.size());
}

// One key as the editor sees it. Keys are read as bytes and put together here rather than
// by wget_wch, which drops the keys that follow a byte that is no character.
struct Key {
	enum Kind { none, code, character, stray } kind;
	wint_t value;
};

std::deque<Key> decoded;
std::string partial; // the first bytes of a character still arriving
std::mbstate_t partial_state{};

void decode_byte(unsigned char b)
{
	partial.push_back(static_cast<char>(b));
	wchar_t wc = 0;
	size_t n = std::mbrtowc(&wc, &partial.back(), 1, &partial_state);
	if (n == static_cast<size_t>(-2))
		return;
	if (n == static_cast<size_t>(-1)) {
		// The first byte starts no character; the ones after it may.
		std::string rest = partial.substr(1);
		decoded.push_back({Key::stray, static_cast<unsigned char>(partial[0])});
		partial.clear();
		partial_state = {};
		for (char c : rest)
			decode_byte(static_cast<unsigned char>(c));
		return;
	}
	partial.clear();
	decoded.push_back({Key::character, static_cast<wint_t>(wc)});
}

Key read_key()
{
	while (decoded.empty()) {
		int r = wgetch(stdscr);
		if (r == ERR)
			return {Key::none, 0};
		if (r >= KEY_MIN) {
			// A key code cuts short a character that never finished.
			for (char c : partial)
				decoded.push_back({Key::stray, static_cast<unsigned char>(c)});
			partial.clear();
			partial_state = {};
			decoded.push_back({Key::code, static_cast<wint_t>(r)});
		} else {
			decode_byte(static_cast<unsigned char>(r));
		}
	}
	Key k = decoded.front();
	decoded.pop_front();
	return k;
}

bool logged_out() { return !cfg.poll_loop || isendwin(); }

// Acts on one key read as a character; false ends the call.
bool on_char(wint_t wc)
{
	switch (wc) {
	case 3:
		yahoo_logout();
		// Reading on would refresh the screen and so bring curses mode back after the logout.
		return !logged_out();
	case 8:
	case 31:
	case 127:
		delete_last();
		return true;
	case 9:
		tab_handler();
		return true;
	case 10:
		finish_line();
		return false;
	case 12:
		vornik_clear();
		drop_prompt();
		return false;
	case 17:
		if (cfg.message_mode) {
			cfg.message_mode = 0;
			printw("\n");
			drop_prompt();
		}
		return false;
	case 26:
		ctrl_z_handler();
		return true;
	case 27: {
		Key next = read_key();
		if (next.kind == Key::character && next.value == 10) {
			finish_line();
			return false;
		}
		handle_alt_combo(next.kind == Key::none ? static_cast<char>(ERR) : static_cast<char>(next.value));
		return true;
	}
	default:
		append_char(wc);
		return true;
	}
}

// Acts on one key read as a curses key code; false ends the call.
bool on_key(wint_t code)
{
	switch (code) {
	case KEY_DOWN:
		return true;
	case KEY_UP:
		if (!cfg.message_mode)
			vornik_gethist(0);
		return true;
	case KEY_BACKSPACE:
	case KEY_DC:
		delete_last();
		return true;
	case KEY_RESIZE:
		on_resize();
		return true;
	// Terminals whose terminfo names ^Z and the keypad's Enter deliver them as key codes.
	case KEY_SUSPEND:
		ctrl_z_handler();
		return true;
	case KEY_ENTER:
		finish_line();
		return false;
	default: {
		char low = static_cast<char>(code & 0xff);
		append_bytes(&low, 1);
		return true;
	}
	}
}

// Appends network text made safe for the terminal: control characters spelled out, newlines and tabs kept.
void add_visible(std::string &out, std::string_view s)
{
	for (size_t at = 0; at < s.size();) {
		size_t plain = at;
		while (plain < s.size() && ((s[plain] >= 0x20 && s[plain] < 0x7f) || s[plain] == '\n' || s[plain] == '\t'))
			++plain;
		out.append(s.substr(at, plain - at));
		if ((at = plain) == s.size())
			break;
		unit u = next_unit(s, at);
		if (u.valid && !is_control(u.wc))
			out.append(s.substr(at, u.len));
		else
			out += spelled(u, static_cast<unsigned char>(s[at]));
		at += u.len;
	}
}

// Incoming lines. A short burst is drawn through curses. A long one streams: its lines go straight to
// the terminal, as cat would write them, and the curses screen takes only the last screenful of them,
// painted afresh when the stream ends (curses' own painting of a scrolling screen costs many times that).
struct shown_line {
	attr_t head_attr = A_NORMAL;
	std::string start, head, text;
	int rows = 0;
};
constexpr auto kFrame = std::chrono::milliseconds(10);
constexpr size_t kStreamBuffer = 16 * 1024;
struct {
	bool streaming = false;
	int pending_rows = 0; // drawn through curses since the last paint
	std::chrono::steady_clock::time_point last_out;
	std::string out; // streamed bytes not yet written
	// The last streamed lines, one screenful at most (every line takes a row), reused in turn.
	std::vector<shown_line> ring;
	size_t ring_next = 0, ring_used = 0;
	shown_line drawn; // a line drawn through curses
} incoming;

// At least as many rows as the text takes: a tab counts as eight cells, a byte above ASCII as one.
int rows_taken(std::string_view text)
{
	int rows = 0;
	size_t cells = 0, cols = COLS > 0 ? static_cast<size_t>(COLS) : 80;
	for (char c : text) {
		if (c == '\n') {
			rows += static_cast<int>(cells / cols) + 1;
			cells = 0;
		} else {
			cells += c == '\t' ? 8 : 1;
		}
	}
	return rows + static_cast<int>(cells / cols) + (cells ? 1 : 0);
}

void draw_line(const shown_line &l)
{
	waddnstr(stdscr, l.start.data(), static_cast<int>(l.start.size()));
	if (l.head_attr)
		wattron(stdscr, l.head_attr);
	waddnstr(stdscr, l.head.data(), static_cast<int>(l.head.size()));
	if (l.head_attr)
		wattroff(stdscr, l.head_attr);
	waddnstr(stdscr, l.text.data(), static_cast<int>(l.text.size()));
}

std::string *captured;

int capture(int c)
{
	*captured += static_cast<char>(c);
	return c;
}

const char *capability(const char *name)
{
	char *cap = tigetstr(name);
	return cap == reinterpret_cast<char *>(-1) ? nullptr : cap;
}

// The fewest sequences that switch from the normal attribute (pair 0) to a colour pair, bold or
// reverse, and back: only the colours that differ, and a reset only after bold or reverse. False
// where the terminal lacks what that takes.
bool fewest_switches(attr_t a, std::pair<std::string, std::string> &sw)
{
	const char *setaf = capability("setaf"), *setab = capability("setab"), *sgr0 = capability("sgr0");
	const char *bold = capability("bold"), *rev = capability("rev");
	short fg0, bg0, fg, bg;
	if (!has_colors() || !setaf || !setab || !sgr0 || pair_content(0, &fg0, &bg0) == ERR ||
	    pair_content(static_cast<short>(PAIR_NUMBER(a)), &fg, &bg) == ERR || fg0 < 0 || bg0 < 0 ||
	    (a & ~(A_COLOR | A_BOLD | A_REVERSE)) || ((a & A_BOLD) && !bold) || ((a & A_REVERSE) && !rev))
		return false;
	if (a & A_BOLD)
		sw.first += bold;
	if (a & A_REVERSE)
		sw.first += rev;
	if (fg != fg0 && fg >= 0)
		sw.first += tiparm(setaf, fg);
	if (bg != bg0 && bg >= 0)
		sw.first += tiparm(setab, bg);
	bool reset = a & (A_BOLD | A_REVERSE);
	if (reset)
		sw.second += sgr0;
	if (reset || fg != fg0)
		sw.second += tiparm(setaf, fg0);
	if (reset || bg != bg0)
		sw.second += tiparm(setab, bg0);
	return true;
}

// The terminal's own sequences that switch from the normal attribute to a and back, made once per
// attribute. Curses' idea of the terminal's attribute stays normal, which is where they leave it.
const std::pair<std::string, std::string> &attr_switches(attr_t a)
{
	static std::vector<std::pair<attr_t, std::pair<std::string, std::string>>> made;
	for (const auto &m : made)
		if (m.first == a)
			return m.second;
	std::pair<std::string, std::string> sw;
	if (!fewest_switches(a, sw)) {
		sw = {};
		captured = &sw.first;
		vid_puts(a & ~A_COLOR, static_cast<short>(PAIR_NUMBER(a)), nullptr, capture);
		captured = &sw.second;
		vid_puts(A_NORMAL, 0, nullptr, capture);
	}
	made.push_back({a, std::move(sw)});
	return made.back().second;
}

void flush_stream()
{
	const std::string &out = incoming.out;
	for (size_t at = 0; at < out.size();) {
		ssize_t n = write(STDOUT_FILENO, out.data() + at, out.size() - at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break; // a terminal that is gone takes nothing more
		at += static_cast<size_t>(n);
	}
	incoming.out.clear();
	incoming.last_out = std::chrono::steady_clock::now();
}

// Raw newlines, also where the terminal would add the carriage return itself.
void append_rows(std::string &out, std::string_view text)
{
	for (size_t nl; (nl = text.find('\n')) != std::string_view::npos; text.remove_prefix(nl + 1)) {
		out.append(text.substr(0, nl));
		out += "\r\n";
	}
	out.append(text);
}

void stream(const shown_line &line)
{
	const auto &[on, off] = attr_switches(line.head_attr);
	// Every streamed line ends its row, so a carriage return to begin the next is not needed.
	if (line.start != "\r")
		append_rows(incoming.out, line.start);
	incoming.out += on;
	append_rows(incoming.out, line.head);
	incoming.out += off;
	append_rows(incoming.out, line.text);
	if (incoming.out.size() >= kStreamBuffer || std::chrono::steady_clock::now() - incoming.last_out >= kFrame)
		flush_stream();
}

shown_line &next_streamed()
{
	shown_line &l = incoming.ring[incoming.ring_next];
	incoming.ring_next = (incoming.ring_next + 1) % incoming.ring.size();
	incoming.ring_used = std::min(incoming.ring_used + 1, incoming.ring.size());
	return l;
}

void start_stream()
{
	incoming.streaming = true;
	incoming.ring.resize(static_cast<size_t>(std::max(LINES, 1)));
	incoming.ring_next = incoming.ring_used = 0;
	// The stream's attribute switches start from the normal attribute.
	captured = &incoming.out;
	vid_puts(A_NORMAL, 0, nullptr, capture);
}

void end_stream()
{
	if (!incoming.streaming)
		return;
	incoming.streaming = false;
	flush_stream();
	size_t n = incoming.ring.size();
	for (size_t i = 0; i < incoming.ring_used; ++i)
		draw_line(incoming.ring[(incoming.ring_next + n - incoming.ring_used + i) % n]);
	// The terminal holds what was streamed, which curses has not seen: the next paint is a whole one.
	clearok(curscr, TRUE);
}

} // namespace

void print_attr(vornik_attr attr, const char *fmt, ...)
{
	end_stream();
	attr_t a = attr_bits(attr);
	if (a)
		wattron(stdscr, a);
	// Formatted here: curses' own formatting garbles texts longer than the screen has cells.
	va_list ap, again;
	va_start(ap, fmt);
	va_copy(again, ap);
	int n = std::vsnprintf(nullptr, 0, fmt, ap);
	std::string text(n > 0 ? n : 0, '\0');
	if (n > 0)
		std::vsnprintf(text.data(), text.size() + 1, fmt, again);
	va_end(again);
	va_end(ap);
	waddnstr(stdscr, text.data(), static_cast<int>(text.size()));
	if (a)
		wattroff(stdscr, a);
}

void write_visible(FILE *out, const char *text)
{
	std::string_view s(text);
	for (size_t at = 0; at < s.size();) {
		unit u = next_unit(s, at);
		unsigned char byte = static_cast<unsigned char>(s[at]);
		bool keep = u.valid ? (!is_control(u.wc) || u.wc == '\n' || u.wc == '\t') : byte >= 0xa0;
		if (keep)
			std::fwrite(s.data() + at, 1, u.len, out);
		else
			std::fputs(spelled(u, byte).c_str(), out);
		at += u.len;
	}
}

void print_visible(vornik_attr attr, const char *text)
{
	end_stream();
	std::string out;
	add_visible(out, text);
	attr_t a = attr_bits(attr);
	if (a)
		wattron(stdscr, a);
	waddnstr(stdscr, out.data(), static_cast<int>(out.size()));
	if (a)
		wattroff(stdscr, a);
}

void show_incoming(const char *start, vornik_attr head_attr, const char *head, const char *text)
{
	// Streamed lines are kept in the ring; the strings' room is reused from line to line.
	shown_line &line = incoming.streaming ? next_streamed() : incoming.drawn;
	line.head_attr = attr_bits(head_attr);
	line.start.assign(start);
	line.head.clear();
	add_visible(line.head, head);
	line.text.clear();
	add_visible(line.text, text);
	line.rows = rows_taken(line.head) + rows_taken(line.text);
	if (incoming.streaming) {
		stream(line);
		return;
	}
	draw_line(line);
	incoming.pending_rows += line.rows;
	auto now = std::chrono::steady_clock::now();
	// Painted before a row could scroll off unseen: from there on the burst streams.
	if (incoming.pending_rows >= LINES - 1 || now - incoming.last_out >= kFrame) {
		wrefresh(stdscr);
		incoming.last_out = now;
		if (incoming.pending_rows >= LINES - 1)
			start_stream();
		incoming.pending_rows = 0;
	}
}

void init_term()
{
	initscr();
	cbreak();
	raw();
	noecho();
	scrollok(stdscr, true);
	idlok(stdscr, true);
	nodelay(stdscr, true);
	flushinp();
	keypad(stdscr, true);
	// Otherwise every row of a refresh is flushed on its own to look for typed keys first.
	typeahead(-1);
	start_color();
	init_pair(1, COLOR_GREEN, COLOR_BLACK);
	init_pair(2, COLOR_MAGENTA, COLOR_BLACK);
	init_pair(3, COLOR_YELLOW, COLOR_BLACK);
	init_pair(4, COLOR_BLACK, COLOR_YELLOW);
	init_pair(5, COLOR_BLACK, COLOR_RED);
	init_pair(6, COLOR_BLACK, COLOR_YELLOW);
	// SIGWINCH keeps curses' own handler, which turns a resize into KEY_RESIZE. A lone Escape
	// waits this long (ms) for the key of an Alt combination, so the loop is not held up for long.
	set_escdelay(100);
}

void drop_prompt()
{
	input_lifted = false;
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
	for (const glyph &x : g)
		draw(x);
}

void vornik_clear()
{
	werase(stdscr);
	touchwin(stdscr);
	wrefresh(stdscr);
}

void ctrl_z_handler()
{
	def_prog_mode();
	endwin();
	// Fixed texts only: nothing from outside reaches the shell. What the shell returns does not matter.
	if (std::system("echo \"Type exit to return to Vornik :) \"") != 0) {
	}
	if (std::system("bash") != 0) {
	}
	reset_prog_mode();
	touchwin(stdscr);
	wrefresh(stdscr);
}

void wait_for_input()
{
	for (;;) {
		Key k = read_key();
		bool go_on;
		if (k.kind != Key::none)
			restore_input_line(); // keys edit the line where the prompt stands
		switch (k.kind) {
		case Key::none:
			return;
		case Key::code:
			go_on = on_key(k.value);
			break;
		case Key::character:
			go_on = on_char(k.value);
			break;
		default: {
			char byte = static_cast<char>(k.value);
			append_bytes(&byte, 1);
			go_on = true;
		}
		}
		if (!go_on)
			return;
	}
}

void bkspace_handler()
{
	if (ix == 0 || ix <= sl.shown_from)
		return;
	keep_in_step();
	int last = last_unit_start();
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

void handle_alt_combo(char ch)
{
	unsigned char key = static_cast<unsigned char>(ch);
	unsigned char lower = static_cast<unsigned char>(std::tolower(key));
	if (lower == static_cast<unsigned char>(sc.send_cycle))
		vkcycle_context(send_cl);
	else if (lower == static_cast<unsigned char>(sc.recv_cycle))
		vkcycle_context(recv_cl);
	else if (key == '0')
		vkswitch_context('9');
	else if (key >= '1' && key <= '9')
		vkswitch_context(static_cast<char>(key - 1));
}

void tab_handler()
{
	if (cfg.message_mode && (ix == 0 || mbuf[0] != '!')) {
		for (int i = 0; i < 4; ++i)
			append_bytes(" ", 1);
		return;
	}
	if (ix != 0)
		try_auto_complete();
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

void lift_input_line(bool keep_prompt)
{
	if (input_lifted)
		return;
	if (!keep_prompt)
		erase_input_line();
	input_lifted = true;
}

bool restore_input_line()
{
	end_stream();
	incoming.pending_rows = 0;
	if (!input_lifted)
		return false;
	drop_prompt();
	if (ix != 0)
		show_input_line();
	return true;
}

void show_input_line()
{
	sl.shown_from = 0;
	std::vector<glyph> g;
	add_glyphs(g, std::string_view(mbuf, ix), A_NORMAL);
	for (const glyph &x : g)
		draw(x);
}

void replace_input_line(const char *text)
{
	keep_in_step();
	std::string_view s(text);
	size_t n = 0;
	while (n < s.size()) {
		size_t len = next_unit(s, n).len;
		if (n + len > static_cast<size_t>(kLineMax))
			break;
		n += len;
	}
	std::memcpy(mbuf, s.data(), n);
	ix = static_cast<int>(n);
	sl.shown_from = 0;
	std::vector<glyph> prompt;
	add_glyphs(prompt, sl.prompt, sl.prompt_attr);
	repaint(model_glyphs(ix), prompt.size());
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
