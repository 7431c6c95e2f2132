// The terminal: curses set-up, the display attributes, printing, clearing and the shell escape.
#include "terminal.h"

#include "peertext.h"
#include "util.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

void (*behind)() = nullptr;

// Curses mode left for as long as this lives; afterwards the saved mode and the whole screen come back.
class curses_suspended {
public:
	curses_suspended()
	{
		in_step();
		def_prog_mode();
		endwin();
	}
	~curses_suspended()
	{
		reset_prog_mode();
		touchwin(stdscr);
		wrefresh(stdscr);
	}
	curses_suspended(const curses_suspended &) = delete;
	curses_suspended &operator=(const curses_suspended &) = delete;
};

} // namespace

bool curses_active() { return stdscr && !isendwin(); }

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

void put_text(attr_t attr, std::string_view text)
{
	in_step();
	if (attr)
		wattron(stdscr, attr);
	waddnstr(stdscr, text.data(), static_cast<int>(text.size()));
	if (attr)
		wattroff(stdscr, attr);
}

void write_past_curses(std::string_view bytes)
{
	while (!bytes.empty()) {
		ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return; // a terminal that is gone takes nothing more
		bytes.remove_prefix(static_cast<size_t>(n));
	}
}

void curses_behind(void (*catch_up)()) { behind = catch_up; }

void write_between_updates(std::string_view bytes)
{
	if (curses_active()) {
		in_step();
		wrefresh(stdscr);
	}
	write_past_curses(bytes);
}

void in_step()
{
	if (auto catch_up = behind) {
		behind = nullptr;
		catch_up();
	}
}

void print_attr(vornik_attr attr, const char *fmt, ...)
{
	// Formatted here: curses' own formatting garbles texts longer than the screen has cells.
	va_list ap;
	va_start(ap, fmt);
	std::string text = formatted(fmt, ap);
	va_end(ap);
	put_text(attr_bits(attr), text);
}

void print_visible(vornik_attr attr, const char *text)
{
	std::string out;
	add_visible(out, text);
	put_text(attr_bits(attr), out);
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

void vornik_clear()
{
	in_step();
	werase(stdscr);
	touchwin(stdscr);
	wrefresh(stdscr);
}

void ctrl_z_handler()
{
	curses_suspended away;
	// Fixed texts only: nothing from outside reaches the shell. What the shell returns does not matter.
	if (std::system("echo \"Type exit to return to Vornik :) \"") != 0) {
	}
	if (std::system("bash") != 0) {
	}
}
