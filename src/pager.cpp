// The pager: rows a screenful at a time, each further row after one key, the event loop turning meanwhile.
#include "pager.h"

#include "eventloop.h"
#include "incoming.h"
#include "terminal.h"

#include <curses.h>

namespace {

constexpr int kCtrlC = 3;

int taken = ERR; // the key of the current wait

// The keyboard step of the loop's turns during a wait: one key at most, the line editor's keys left alone.
bool take_key()
{
	if (taken != ERR)
		return false;
	for (;;) {
		int c = wgetch(stdscr);
		if (c == ERR)
			return false;
		// A resize is no key.
		if (c != KEY_RESIZE) {
			taken = c;
			return true;
		}
	}
}

bool in_session() { return cfg.poll_loop && !isendwin(); }

// Waits for one key while the session goes on; false when the session ended before or with it.
bool wait_turning()
{
	taken = ERR;
	// The rows so far show before the turn waits.
	wrefresh(stdscr);
	// Byte by byte: a key that sends several characters answers as many waits.
	keypad(stdscr, false);
	while (taken == ERR && in_session() && !keyboard_gone())
		event_turn(take_key);
	if (in_session())
		keypad(stdscr, true);
	if (taken == kCtrlC)
		yahoo_logout();
	return in_session();
}

void print_row(const page_row &row)
{
	attr_t attr = attr_bits(row.attr);
	put_text(attr, row.text);
	// A row that fills the screen's width has already moved the cursor to the next row.
	if (row.text.empty() || getcurx(stdscr) != 0)
		put_text(attr, "\n");
}

} // namespace

void page_rows(const std::vector<page_row> &rows)
{
	const int height = getmaxy(stdscr);
	// While the rows wait, the screen is theirs: what arrives is shown after them.
	incoming_hold();
	int line = 1;
	for (const page_row &row : rows) {
		if (row.waits && line >= height && !wait_turning())
			break;
		print_row(row);
		++line;
	}
	incoming_release();
}
