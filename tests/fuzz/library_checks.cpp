// The callbacks of the library fuzz targets: light checks on every text and list, and the program's reactions.
#include "library_program.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>

#include "callbacks.h"
#include "yahoo2.h"

namespace fuzzprog {

namespace {

// Reads every byte up to the NUL, so that ASan sees a text that is not terminated.
void text(const char *s, bool may_be_null = false)
{
	// A null ends the run unless the caller allows it; an allowed one has no bytes to read.
	if (!s) {
		if (!may_be_null)
			die("a null text handed to the program");
		return;
	}
	// Storing the length in a volatile keeps the compiler from dropping strlen as unused, and with
	// it the read that ASan is to watch.
	volatile size_t n = std::strlen(s);
	(void)n;
}

// For names and other texts that must not be empty. text() does not return for a null it rejects,
// so *s can be read here.
void id_text(const char *s)
{
	text(s);
	if (!*s)
		die("an empty id handed to the program");
}

// Acts in one callback only, the one whose number equals react_at. Numbers start at 0 in a fresh
// Program, so react_at 2 picks the third callback and the default -1 picks none. The count goes up
// before the reaction runs, so callbacks made from inside it do not react again.
void react()
{
	Program &p = program();
	if (p.callbacks++ != p.react_at || !p.id)
		return;
	switch (p.reaction) {
	case Reaction::none:
		break;
	case Reaction::logoff:
		yahoo_logoff(p.id);
		break;
	case Reaction::close:
		yahoo_close(p.id);
		// serve_bytes() and finish() look at id: with 0 the one stops sending and the other does
		// not close the session a second time.
		p.id = 0;
		break;
	case Reaction::read_again:
		yahoo_read_ready(p.id, -1, nullptr);
		break;
	}
}

// The callbacks call it last: a reaction can close the session, so their arguments are read before
// it and not touched after it.
void current() { react(); }

void buddies_list(YList *l)
{
	for (YList *n = l; n; n = n->next) {
		// Each link is checked from both sides, so the next node must point back to n. A null list
		// is an empty one and passes.
		if (n->next && n->next->prev != n)
			die("a list whose links disagree");
		auto *b = static_cast<yahoo_buddy *>(n->data);
		if (!b)
			die("a null buddy");
		text(b->group);
		text(b->real_name);
		id_text(b->id);
	}
}

int on_connect_async(int, const char *host, int, yahoo_connect_callback callback, void *data)
{
	text(host);
	// No network is used: the library gets sv[0] as its connection, and sv[1] is kept as the
	// server's end for serve_bytes(). All this happens before the function returns, so start()
	// finds server_fd set right after yahoo_login().
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
		die("socketpair");
	fcntl(sv[1], F_SETFL, O_NONBLOCK);
	program().server_fd = sv[1];
	callback(sv[0], 0, data);
	return 0;
}

int on_add_handler(int, int, yahoo_input_condition, void *)
{
	// No loop serves handlers here, since serve_bytes() calls yahoo_read_ready() itself. So
	// nothing is stored, and the library just gets a new tag, counting from 1 and on across
	// sessions.
	static int tags;
	return ++tags;
}

void on_remove_handler(int, int) {}

void on_login_response(int, int succ, const char *url)
{
	text(url, true);
	if (succ == YAHOO_LOGIN_OK)
		program().logged_in = true;
	else
		program().ended = true;
	current();
}

void on_error(int, const char *err, int fatal, int)
{
	text(err);
	if (!*err)
		die("an error without a message");
	if (fatal)
		program().ended = true;
	current();
}

void on_got_buddies(int, YList *buds)
{
	buddies_list(buds);
	// Calling an empty std::function throws, hence the test. The hook runs before the reaction,
	// which might close the session.
	if (program().on_buddies)
		program().on_buddies(buds);
	current();
}

void on_got_ignore(int, YList *igns)
{
	buddies_list(igns);
	current();
}

void on_got_identities(int, YList *ids)
{
	for (YList *n = ids; n; n = n->next)
		id_text(static_cast<const char *>(n->data));
	current();
}

void on_got_cookies(int) { current(); }

void on_status_changed(int, const char *who, int, const char *msg, int, int, int)
{
	id_text(who);
	text(msg, true);
	current();
}

void on_contact_added(int, const char *myid, const char *who, const char *msg)
{
	id_text(myid);
	id_text(who);
	text(msg);
	current();
}

void on_rejected(int, const char *who, const char *msg)
{
	id_text(who);
	text(msg);
	current();
}

void on_got_search_result(int, int, int, int, YList *contacts)
{
	buddies_list(contacts);
	current();
}

void on_got_im(int, const char *me, const char *who, const char *msg, long, int stat, int)
{
	id_text(me);
	// With stat 2 an empty who is let through. The scripted test shows this status for a message
	// that was not sent, where who is its recipient and not a sender.
	if (stat == 2)
		text(who);
	else
		id_text(who);
	text(msg);
	current();
}

void on_typing_notify(int, const char *me, const char *who, int)
{
	id_text(me);
	id_text(who);
	current();
}

void on_game_notify(int, const char *me, const char *who, int)
{
	id_text(me);
	id_text(who);
	current();
}

void on_mail_notify(int, const char *from, const char *subj, int)
{
	text(from);
	text(subj);
	current();
}

void on_system_message(int, const char *msg)
{
	text(msg);
	current();
}

void on_got_ping(int, const char *errormsg)
{
	text(errormsg, true);
	current();
}

void on_got_file(int, const char *me, const char *who, const char *url, long, const char *msg, const char *fname,
			unsigned long)
{
	id_text(me);
	id_text(who);
	id_text(url);
	text(msg);
	text(fname);
	current();
}

void on_got_buddyicon(int, const char *me, const char *who, const char *url, int)
{
	id_text(me);
	id_text(who);
	text(url);
	current();
}

void on_got_buddyicon_checksum(int, const char *me, const char *who, int)
{
	id_text(me);
	id_text(who);
	current();
}

void on_got_buddyicon_request(int, const char *me, const char *who)
{
	id_text(me);
	id_text(who);
	current();
}

void on_buddyicon_uploaded(int, const char *url)
{
	id_text(url);
	current();
}

void on_got_conf_invite(int, const char *me, const char *who, const char *room, const char *msg, YList *members)
{
	id_text(me);
	id_text(who);
	id_text(room);
	text(msg);
	for (YList *n = members; n; n = n->next)
		id_text(static_cast<const char *>(n->data));
	current();
}

void on_conf_userdecline(int, const char *me, const char *who, const char *room, const char *msg)
{
	id_text(me);
	id_text(who);
	id_text(room);
	text(msg);
	current();
}

void on_conf_userjoin(int, const char *me, const char *who, const char *room)
{
	id_text(me);
	id_text(who);
	id_text(room);
	current();
}

void on_conf_userleave(int, const char *me, const char *who, const char *room)
{
	id_text(me);
	id_text(who);
	id_text(room);
	current();
}

void on_conf_message(int, const char *me, const char *who, const char *room, const char *msg, int)
{
	id_text(me);
	id_text(who);
	id_text(room);
	text(msg);
	current();
}

void on_chat_cat_xml(int, const char *xml)
{
	text(xml);
	current();
}

void on_chat_join(int, const char *me, const char *room, const char *topic, YList *members, int)
{
	id_text(me);
	id_text(room);
	text(topic);
	for (YList *n = members; n; n = n->next) {
		// Here each node holds a member record, while the list in on_got_conf_invite holds plain
		// texts. Alias and location may be empty but not null.
		auto *m = static_cast<yahoo_chat_member *>(n->data);
		id_text(m->id);
		text(m->alias);
		text(m->location);
	}
	current();
}

void on_chat_userjoin(int, const char *me, const char *room, struct yahoo_chat_member *who)
{
	id_text(me);
	id_text(room);
	id_text(who->id);
	text(who->alias);
	text(who->location);
	current();
}

void on_chat_userleave(int, const char *me, const char *room, const char *who)
{
	id_text(me);
	id_text(room);
	id_text(who);
	current();
}

void on_chat_message(int, const char *me, const char *who, const char *room, const char *msg, int, int)
{
	id_text(me);
	id_text(who);
	id_text(room);
	text(msg);
	current();
}

void on_chat_yahoologout(int, const char *me)
{
	id_text(me);
	current();
}

void on_chat_yahooerror(int, const char *me)
{
	id_text(me);
	current();
}

void on_got_webcam_image(int, const char *who, const unsigned char *image, unsigned int image_size, unsigned int,
				unsigned int)
{
	id_text(who);
	// The image is bytes, not a text: every one of them must be readable.
	unsigned sum = 0;
	for (unsigned i = 0; i < image_size; ++i)
		sum += image[i];
	// As with strlen above, volatile keeps the sum in use, so the loop is not dropped.
	volatile unsigned keep = sum;
	(void)keep;
	current();
}

void on_webcam_invite(int, const char *me, const char *from)
{
	id_text(me);
	id_text(from);
	current();
}

void on_webcam_invite_reply(int, const char *me, const char *from, int)
{
	id_text(me);
	id_text(from);
	current();
}

void on_webcam_closed(int, const char *who, int)
{
	id_text(who);
	current();
}

void on_webcam_viewer(int, const char *who, int)
{
	id_text(who);
	current();
}

void on_webcam_data_request(int, int) { current(); }

int on_log(const char *fmt, ...)
{
	// Formatted into nothing, so that every argument is read as the format says.
	va_list ap;
	va_start(ap, fmt);
	char buf[512];
	// vsnprintf returns the length of the whole text even when it cuts it: 600 characters leave
	// 511 and a NUL in buf, and n is 600. So long arguments are read to their end too.
	int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	return n;
}

// ON(got_ping) becomes .got_ping = on_got_ping, so a name in YMSG_CALLBACK_NAMES without its on_
// function here does not compile.
#define ON(name) .name = on_##name,
const ymsg::Callbacks checking{YMSG_CALLBACK_NAMES(ON)};
#undef ON

} // namespace

const ymsg::Callbacks &checking_callbacks() { return checking; }

} // namespace fuzzprog
