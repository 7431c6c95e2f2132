// Test-side definitions of the session for the conversation modules, and the curses screen they draw on.
#include "conversation_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <curses.h>

#include "incoming.h"
#include "lineview.h"
#include "util.h"
#include "vkcontext.h"
#include "vkgroup.h"

// Gives the conversation modules a name lookup that returns the id itself and protocol callbacks
// that do nothing, then manages the global state those modules share. reset_client frees and
// rebuilds the lists, history, rings and settings, and finishes through clear_screen, which
// creates the terminal on first use. set_buddies may follow at any point, because it drops the
// previous list and rings before building new ones.
char *get_buddy_name(char *yid) { return yid; }

// The library's remaining callbacks, never reached without a session.
int ext_yahoo_connect(const char *, int) { return -1; }
int ext_yahoo_connect_async(int, const char *, int, yahoo_connect_callback, void *) { return -1; }
int ext_yahoo_add_handler(int, int, yahoo_input_condition, void *) { return 0; }
void ext_yahoo_remove_handler(int, int) {}
void ext_yahoo_login_response(int, int, const char *) {}
void ext_yahoo_error(int, const char *, int, int) {}
void ext_yahoo_got_buddies(int, YList *) {}
void ext_yahoo_status_changed(int, const char *, int, const char *, int, int, int) {}

namespace {
char **fresh_list()
{
	auto **l = static_cast<char **>(alloc_zeroed(num_context * sizeof(char *)));
	for (int i = 0; i < num_context; ++i)
		l[i] = static_cast<char *>(alloc_zeroed(kShortText));
	return l;
}
void free_list(char **l)
{
	if (!l)
		return;
	for (int i = 0; i < num_context; ++i)
		std::free(l[i]);
	std::free(l);
}
void free_buddies()
{
	free_glist();
	while (buddies) {
		// Holds on to the node while it is unlinked, since its data is freed first and the node
		// itself last.
		YList *l = buddies;
		std::free(l->data);
		buddies = y_list_remove_link(buddies, l);
		y_list_free_1(l);
	}
}
} // namespace

void clear_screen()
{
	// stdscr stays null until a terminal is installed, so later calls reuse the first one and only
	// empty it.
	if (!stdscr) {
		FILE *out = std::fopen("/dev/null", "w");
		FILE *in = std::fopen("/dev/null", "r");
		set_term(newterm("xterm", out, in));
		scrollok(stdscr, true);
		start_color();
	}
	// An empty begin and end pair closes a burst that an earlier case left open.
	incoming_begin();
	incoming_end();
	werase(stdscr);
	wmove(stdscr, 0, 0);
	// The line editor keeps where its prompt stands; emptied behind its back, it would draw the last one again.
	erase_input_line();
}

void reset_client()
{
	static yahoo_local_account account;
	ylad = &account;
	free_list(send_cl);
	free_list(recv_cl);
	free_list(context);
	send_cl = fresh_list();
	recv_cl = fresh_list();
	context = fresh_list();
	vkcycle_position = 0;
	for (vornik_msglist *p = hdr.nxt; p;) {
		for (vornik_msgs *m = p->msgs; m;) {
			// The successor is read before the node is freed.
			vornik_msgs *n = m->nxt;
			std::free(m->buf);
			std::free(m);
			m = n;
		}
		vornik_msglist *n = p->nxt;
		std::free(p);
		p = n;
	}
	hdr.nxt = nullptr;
	free_buddies();
	cfg = {};
	cfg.max_hist = 20;
	cfg.notice = 1;
	to_id[0] = '\0';
	from_id[0] = '\0';
	armsg[0] = '\0';
	ix = 0;
	last = 0;
	// A pop-up test may have replaced the clock with its own.
	vornik_clock = std::time;
	clear_screen();
}

void set_buddies(const std::vector<buddy_row> &rows)
{
	free_buddies();
	for (const buddy_row &r : rows) {
		auto *ya = static_cast<yahoo_account *>(alloc_zeroed(sizeof(yahoo_account)));
		std::snprintf(ya->yahoo_id, sizeof ya->yahoo_id, "%s", r.id);
		std::snprintf(ya->group, sizeof ya->group, "%s", r.group);
		ya->status = r.status;
		buddies = y_list_append(buddies, ya);
	}
	mk_glist();
}
