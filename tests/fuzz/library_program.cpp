// The program side of the library fuzz targets: ext_yahoo_* with light checks, a socketpair as the server.
#include "library_program.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "yahoo2.h"
#include "yahoo2_callbacks.h"

namespace fuzzprog {

void die(const char *why)
{
	std::fprintf(stderr, "invariant broken: %s\n", why);
	std::abort();
}

Program &program()
{
	static Program p;
	return p;
}

namespace {

// Reads every byte up to the NUL, so that ASan sees a text that is not terminated.
void text(const char *s, bool may_be_null = false)
{
	if (!s) {
		if (!may_be_null)
			die("a null text handed to the program");
		return;
	}
	volatile size_t n = std::strlen(s);
	(void)n;
}

void id_text(const char *s)
{
	text(s);
	if (!*s)
		die("an empty id handed to the program");
}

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
		p.id = 0;
		break;
	case Reaction::read_again:
		yahoo_read_ready(p.id, -1, nullptr);
		break;
	}
}

void current() { react(); }

void buddies_list(YList *l)
{
	for (YList *n = l; n; n = n->next) {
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

} // namespace

bool serve_bytes(std::string_view bytes)
{
	Program &p = program();
	while (!bytes.empty() && p.id) {
		ssize_t n = ::send(p.server_fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
			return false;
		if (n > 0)
			bytes.remove_prefix(static_cast<size_t>(n));
		if (yahoo_read_ready(p.id, -1, nullptr) <= 0)
			return false;
	}
	if (!p.id)
		return false;
	return yahoo_read_ready(p.id, -1, nullptr) > 0 && p.id;
}

bool serve(const ymsg::Packet &pk)
{
	std::string wire;
	if (!ymsg::encode(pk, wire))
		return program().id != 0;
	return serve_bytes(wire);
}

void finish()
{
	Program &p = program();
	if (p.id)
		yahoo_close(p.id);
	if (p.server_fd >= 0)
		::close(p.server_fd);
	p = Program{};
}

bool start(Phase phase)
{
	finish();
	Program &p = program();
	p.id = yahoo_init_with_attributes("fuzzme", "secret", "pager_host", "fuzz.invalid", nullptr);
	if (p.id <= 0)
		die("no session");
	yahoo_login(p.id, YAHOO_STATUS_AVAILABLE);
	if (p.server_fd < 0)
		die("no connection");
	if (phase == Phase::challenge)
		return true;
	ymsg::Packet auth(ymsg::SVC_AUTH, 1, 0x1234abcd);
	auth.add(1, "fuzzme").add(94, "WC1N_zGuT1qvSoVCaLLD7g--").add(13, 0LL);
	if (!serve(auth))
		return false;
	if (phase == Phase::answered)
		return true;
	ymsg::Packet logon(ymsg::SVC_LOGON, 0, 0x1234abcd);
	logon.add(0, "fuzzme").add(1, "fuzzme").add(8, 0LL);
	return serve(logon) && p.logged_in;
}

} // namespace fuzzprog

using fuzzprog::program;

extern "C" {

int ext_yahoo_connect(const char *, int) { return -1; }

int ext_yahoo_connect_async(int, const char *host, int, yahoo_connect_callback callback, void *data)
{
	fuzzprog::text(host);
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
		fuzzprog::die("socketpair");
	fcntl(sv[1], F_SETFL, O_NONBLOCK);
	program().server_fd = sv[1];
	callback(sv[0], 0, data);
	return 0;
}

int ext_yahoo_add_handler(int, int, yahoo_input_condition, void *)
{
	static int tags;
	return ++tags;
}

void ext_yahoo_remove_handler(int, int) {}

void ext_yahoo_login_response(int, int succ, const char *url)
{
	fuzzprog::text(url, true);
	if (succ == YAHOO_LOGIN_OK)
		program().logged_in = true;
	else
		program().ended = true;
	fuzzprog::current();
}

void ext_yahoo_error(int, const char *err, int fatal, int)
{
	fuzzprog::text(err);
	if (!*err)
		fuzzprog::die("an error without a message");
	if (fatal)
		program().ended = true;
	fuzzprog::current();
}

void ext_yahoo_got_buddies(int, YList *buds)
{
	fuzzprog::buddies_list(buds);
	if (program().on_buddies)
		program().on_buddies(buds);
	fuzzprog::current();
}

void ext_yahoo_got_ignore(int, YList *igns)
{
	fuzzprog::buddies_list(igns);
	fuzzprog::current();
}

void ext_yahoo_got_identities(int, YList *ids)
{
	for (YList *n = ids; n; n = n->next)
		fuzzprog::id_text(static_cast<const char *>(n->data));
	fuzzprog::current();
}

void ext_yahoo_got_cookies(int) { fuzzprog::current(); }

void ext_yahoo_status_changed(int, const char *who, int, const char *msg, int, int, int)
{
	fuzzprog::id_text(who);
	fuzzprog::text(msg, true);
	fuzzprog::current();
}

void ext_yahoo_contact_added(int, const char *myid, const char *who, const char *msg)
{
	fuzzprog::id_text(myid);
	fuzzprog::id_text(who);
	fuzzprog::text(msg);
	fuzzprog::current();
}

void ext_yahoo_rejected(int, const char *who, const char *msg)
{
	fuzzprog::id_text(who);
	fuzzprog::text(msg);
	fuzzprog::current();
}

void ext_yahoo_got_search_result(int, int, int, int, YList *contacts)
{
	fuzzprog::buddies_list(contacts);
	fuzzprog::current();
}

void ext_yahoo_got_im(int, const char *me, const char *who, const char *msg, long, int stat, int)
{
	fuzzprog::id_text(me);
	if (stat == 2)
		fuzzprog::text(who);
	else
		fuzzprog::id_text(who);
	fuzzprog::text(msg);
	fuzzprog::current();
}

void ext_yahoo_typing_notify(int, const char *me, const char *who, int)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(who);
	fuzzprog::current();
}

void ext_yahoo_game_notify(int, const char *me, const char *who, int)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(who);
	fuzzprog::current();
}

void ext_yahoo_mail_notify(int, const char *from, const char *subj, int)
{
	fuzzprog::text(from);
	fuzzprog::text(subj);
	fuzzprog::current();
}

void ext_yahoo_system_message(int, const char *msg)
{
	fuzzprog::text(msg);
	fuzzprog::current();
}

void ext_yahoo_got_ping(int, const char *errormsg)
{
	fuzzprog::text(errormsg, true);
	fuzzprog::current();
}

void ext_yahoo_got_file(int, const char *me, const char *who, const char *url, long, const char *msg, const char *fname,
			unsigned long)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(who);
	fuzzprog::id_text(url);
	fuzzprog::text(msg);
	fuzzprog::text(fname);
	fuzzprog::current();
}

void ext_yahoo_got_buddyicon(int, const char *me, const char *who, const char *url, int)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(who);
	fuzzprog::text(url);
	fuzzprog::current();
}

void ext_yahoo_got_buddyicon_checksum(int, const char *me, const char *who, int)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(who);
	fuzzprog::current();
}

void ext_yahoo_got_buddyicon_request(int, const char *me, const char *who)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(who);
	fuzzprog::current();
}

void ext_yahoo_buddyicon_uploaded(int, const char *url)
{
	fuzzprog::id_text(url);
	fuzzprog::current();
}

void ext_yahoo_got_conf_invite(int, const char *me, const char *who, const char *room, const char *msg, YList *members)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(who);
	fuzzprog::id_text(room);
	fuzzprog::text(msg);
	for (YList *n = members; n; n = n->next)
		fuzzprog::id_text(static_cast<const char *>(n->data));
	fuzzprog::current();
}

void ext_yahoo_conf_userdecline(int, const char *me, const char *who, const char *room, const char *msg)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(who);
	fuzzprog::id_text(room);
	fuzzprog::text(msg);
	fuzzprog::current();
}

void ext_yahoo_conf_userjoin(int, const char *me, const char *who, const char *room)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(who);
	fuzzprog::id_text(room);
	fuzzprog::current();
}

void ext_yahoo_conf_userleave(int, const char *me, const char *who, const char *room)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(who);
	fuzzprog::id_text(room);
	fuzzprog::current();
}

void ext_yahoo_conf_message(int, const char *me, const char *who, const char *room, const char *msg, int)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(who);
	fuzzprog::id_text(room);
	fuzzprog::text(msg);
	fuzzprog::current();
}

void ext_yahoo_chat_cat_xml(int, const char *xml)
{
	fuzzprog::text(xml);
	fuzzprog::current();
}

void ext_yahoo_chat_join(int, const char *me, const char *room, const char *topic, YList *members, int)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(room);
	fuzzprog::text(topic);
	for (YList *n = members; n; n = n->next) {
		auto *m = static_cast<yahoo_chat_member *>(n->data);
		fuzzprog::id_text(m->id);
		fuzzprog::text(m->alias);
		fuzzprog::text(m->location);
	}
	fuzzprog::current();
}

void ext_yahoo_chat_userjoin(int, const char *me, const char *room, struct yahoo_chat_member *who)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(room);
	fuzzprog::id_text(who->id);
	fuzzprog::text(who->alias);
	fuzzprog::text(who->location);
	fuzzprog::current();
}

void ext_yahoo_chat_userleave(int, const char *me, const char *room, const char *who)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(room);
	fuzzprog::id_text(who);
	fuzzprog::current();
}

void ext_yahoo_chat_message(int, const char *me, const char *who, const char *room, const char *msg, int, int)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(who);
	fuzzprog::id_text(room);
	fuzzprog::text(msg);
	fuzzprog::current();
}

void ext_yahoo_chat_yahoologout(int, const char *me)
{
	fuzzprog::id_text(me);
	fuzzprog::current();
}

void ext_yahoo_chat_yahooerror(int, const char *me)
{
	fuzzprog::id_text(me);
	fuzzprog::current();
}

void ext_yahoo_got_webcam_image(int, const char *who, const unsigned char *image, unsigned int image_size, unsigned int,
				unsigned int)
{
	fuzzprog::id_text(who);
	// The image is bytes, not a text: every one of them must be readable.
	unsigned sum = 0;
	for (unsigned i = 0; i < image_size; ++i)
		sum += image[i];
	volatile unsigned keep = sum;
	(void)keep;
	fuzzprog::current();
}

void ext_yahoo_webcam_invite(int, const char *me, const char *from)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(from);
	fuzzprog::current();
}

void ext_yahoo_webcam_invite_reply(int, const char *me, const char *from, int)
{
	fuzzprog::id_text(me);
	fuzzprog::id_text(from);
	fuzzprog::current();
}

void ext_yahoo_webcam_closed(int, const char *who, int)
{
	fuzzprog::id_text(who);
	fuzzprog::current();
}

void ext_yahoo_webcam_viewer(int, const char *who, int)
{
	fuzzprog::id_text(who);
	fuzzprog::current();
}

void ext_yahoo_webcam_data_request(int, int) { fuzzprog::current(); }

int ext_yahoo_log(const char *fmt, ...)
{
	// Formatted into nothing, so that every argument is read as the format says.
	va_list ap;
	va_start(ap, fmt);
	char buf[512];
	int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	return n;
}

} // extern "C"
