// Test-side definitions of the session and the console for the conversation modules.
#include "conversation_support.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "incoming.h"
#include "peertext.h"
#include "vkcontext.h"
#include "vkgroup.h"

vornik_vals cfg;
yahoo_local_account *ylad;
char to_id[kShortText];
char st[kShortText];
char mbuf[kLineSize];
int ix;

std::vector<shown> screen;
static bool input_lifted;

std::string screen_text()
{
	std::string out;
	for (const shown &s : screen)
		out += s.how == "attr" || s.how == "visible" ? s.text : "<" + s.how + ">";
	return out;
}

void *alloc_zeroed(size_t size)
{
	void *p = std::calloc(1, size);
	if (!p)
		std::abort();
	return p;
}

void print_attr(vornik_attr attr, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char buf[8192];
	std::vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	screen.push_back({"attr", attr, buf});
}
void print_visible(vornik_attr attr, const char *text) { screen.push_back({"visible", attr, text}); }
void drop_prompt() { screen.push_back({"prompt", ATTR_NORMAL, cfg.message_mode ? std::string(to_id) : "Vornik $"}); }

// The burst as the screen side runs it, without a cursor: every header starts with "\r".
static bool put_line_back()
{
	if (!input_lifted)
		return false;
	input_lifted = false;
	drop_prompt();
	if (ix != 0)
		screen.push_back({"line", ATTR_NORMAL, std::string(mbuf, ix)});
	return true;
}
void incoming_show(const received_message &m)
{
	bool offline = m.kind == message_kind::offline;
	if (offline)
		put_line_back();
	if (!input_lifted && !(offline && ix == 0))
		screen.push_back({"erase", ATTR_NORMAL, ""});
	input_lifted = true;
	print_attr(ATTR_NORMAL, "%s", "\r");
	print_visible(header_attr(m.kind), std::string(m.header).c_str());
	print_visible(ATTR_NORMAL, indented(m.text).c_str());
	if (offline)
		put_line_back();
}
bool incoming_end() { return put_line_back(); }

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
		YList *l = buddies;
		std::free(l->data);
		buddies = y_list_remove_link(buddies, l);
		y_list_free_1(l);
	}
}
} // namespace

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
	input_lifted = false;
	free_buddies();
	cfg = {};
	cfg.max_hist = 20;
	cfg.notice = 1;
	to_id[0] = '\0';
	from_id[0] = '\0';
	armsg[0] = '\0';
	ix = 0;
	last = 0;
	vornik_clock = std::time;
	screen.clear();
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
