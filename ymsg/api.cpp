// The extern "C" functions of yahoo2.h, each a thin call into its session.
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include "session.h"
#include "yahoo2.h"

using ymsg::find_session;
using ymsg::Session;

namespace {

// Each call holds the session alive: a callback inside it may close the session.
template <typename F>
void with_session(int id, F f)
{
	// The id is looked up once and f runs before this returns, so the lambdas below can capture
	// their arguments by reference. When no session has the id, f is not called and the request is
	// dropped without a report.
	if (std::shared_ptr<Session> s = find_session(id))
		f(*s);
}

} // namespace

extern "C" {

// After the password come pairs of name and value, ended by a null const char pointer:
// "pager_host" takes a string, "pager_port" an int. Returns 0 for a null or empty user name, a
// null password or a port outside 1 to 65535; an empty password passes.
int yahoo_init_with_attributes(const char *username, const char *password, ...)
{
	if (!username || !*username || !password)
		return 0;
	std::string host = "localhost";
	int port = 5050;
	va_list ap;
	va_start(ap, password);
	while (const char *name = va_arg(ap, const char *)) {
		if (std::strcmp(name, "pager_host") == 0) {
			// The value is taken off the list even when it is null or empty, which keeps the next
			// name in step; host then stays as it was.
			if (const char *h = va_arg(ap, const char *); h && *h)
				host = h;
		} else if (std::strcmp(name, "pager_port") == 0) {
			port = va_arg(ap, int);
		} else {
			break; // the value's type is unknown, so nothing after it can be read
		}
	}
	va_end(ap);
	if (port <= 0 || port > 65535)
		return 0;
	return ymsg::add_session(username, password, host, port);
}

void yahoo_login(int id, int initial)
{
	with_session(id, [&](Session &s) { s.login(initial); });
}

void yahoo_logoff(int id)
{
	with_session(id, [](Session &s) { s.logoff(); });
}

void yahoo_close(int id)
{
	// Does without with_session because erase_session has to follow close(). This function leaves
	// the id registered until close() returns, and s keeps the object alive through both steps.
	std::shared_ptr<Session> s = find_session(id);
	if (!s)
		return;
	s->close();
	ymsg::erase_session(id);
}

enum yahoo_status yahoo_current_status(int id)
{
	std::shared_ptr<Session> s = find_session(id);
	return s ? s->current_status() : YAHOO_STATUS_OFFLINE;
}

int yahoo_read_ready(int id, int, void *)
{
	std::shared_ptr<Session> s = find_session(id);
	return s ? s->read_ready() : 0;
}

// The session is found by id alone, so the descriptor and data arguments go unused. An unknown id
// yields 0.
int yahoo_write_ready(int id, int, void *)
{
	std::shared_ptr<Session> s = find_session(id);
	return s ? s->write_ready() : 0;
}

void yahoo_get_list(int id)
{
	with_session(id, [](Session &s) { s.get_list(); });
}

void yahoo_refresh(int id)
{
	with_session(id, [](Session &s) { s.refresh(); });
}

void yahoo_add_buddy(int id, const char *who, const char *group, const char *msg)
{
	with_session(id, [&](Session &s) { s.add_buddy(who, group, msg); });
}

void yahoo_remove_buddy(int id, const char *who, const char *group)
{
	with_session(id, [&](Session &s) { s.remove_buddy(who, group); });
}

void yahoo_set_away(int id, enum yahoo_status state, const char *msg, int away)
{
	with_session(id, [&](Session &s) { s.set_away(state, msg, away); });
}

void yahoo_send_im(int id, const char *from, const char *who, const char *msg, int utf8, int)
{
	with_session(id, [&](Session &s) { s.send_im(from, who, msg, utf8); });
}

void yahoo_send_typing(int id, const char *from, const char *who, int typ)
{
	with_session(id, [&](Session &s) { s.send_typing(from, who, typ); });
}

void yahoo_reject_buddy(int id, const char *who, const char *msg)
{
	with_session(id, [&](Session &s) { s.reject_buddy(who, msg); });
}

void yahoo_keepalive(int id)
{
	with_session(id, [](Session &s) { s.keepalive(); });
}

} // extern "C"
