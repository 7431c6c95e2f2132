// The callbacks as a program defines them, each recorded as an event with light checks on what it was given.
#include "harness.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace harness {

namespace {

// A text the callback contract says is never null.
std::string text(const char *s, const char *what)
{
	// A null is a test failure but not a fatal one: the word "NULL" is returned in its place, so
	// the event is still recorded and the run goes on.
	if (!s) {
		ADD_FAILURE() << "the library passed NULL as " << what;
		return "NULL";
	}
	return s;
}

// For arguments that may be null. It gives the same word as text() but no failure, so a recorded
// "NULL" alone doesn't say which helper wrote it, and a real string "NULL" looks the same.
std::string maybe(const char *s) { return s ? s : "NULL"; }

// Every callback below that reports an event ends here, directly. Its arguments are already turned
// to text, so nothing recorded points into memory owned by the library once the callback has
// returned.
void record(int id, const char *kind, std::vector<std::string> args)
{
	State &st = state();
	// Stored before the hook runs, so a hook that looks through the recorded events finds this one
	// among them.
	st.events.push_back({id, kind, std::move(args)});
	if (st.on_event) {
		Event copy = st.events.back(); // the callback may record more events
		st.on_event(copy);
	}
}

std::string n(long long v) { return std::to_string(v); }

// "group/id" per buddy item.
std::vector<std::string> buddy_items(YList *l, bool with_group)
{
	// A null item is reported and skipped, so the result can be shorter than the list. A null list
	// gives an empty result.
	std::vector<std::string> out;
	for (YList *it = l; it; it = it->next) {
		auto *b = static_cast<yahoo_buddy *>(it->data);
		if (!b) {
			ADD_FAILURE() << "a null buddy item";
			continue;
		}
		// Called for its null check alone; the name itself does not go into the event.
		text(b->real_name, "real_name");
		std::string id = text(b->id, "buddy id");
		// A buddy "bob" in group "Friends" becomes "Friends/bob", or plain "bob" without the
		// group. The group is checked for null only when it is asked for.
		out.push_back(with_group ? text(b->group, "buddy group") + "/" + id : id);
	}
	return out;
}

// The separator goes in front of each element but the first: "a" and "b" with "+" give "a+b", and
// an empty vector gives an empty string.
std::string join(const std::vector<std::string> &v, const char *sep)
{
	std::string s;
	for (size_t i = 0; i < v.size(); ++i)
		s += (i ? sep : "") + v[i];
	return s;
}

// Unlike buddy_items(), a null item keeps its place here as "NULL", so the result has as many
// entries as the list.
std::vector<std::string> text_items(YList *l)
{
	std::vector<std::string> out;
	for (YList *it = l; it; it = it->next)
		out.push_back(text(static_cast<const char *>(it->data), "list item"));
	return out;
}

// The first node must have no predecessor and each later one must point back at the node just
// visited. A null list passes, as there is nothing to compare.
void check_list_links(YList *l)
{
	YList *prev = nullptr;
	for (YList *it = l; it; prev = it, it = it->next)
		if (it->prev != prev)
			ADD_FAILURE() << "a YList handed over with a broken prev link";
}

// Three kinds of result: -1 with errno set and no callback, 0 after the callback has already run
// inside this call, or a tag when the callback is left in pending for later.
int on_connect_async(int id, const char *host, int port, yahoo_connect_callback callback, void *data)
{
	State &st = state();
	st.connects.push_back(text(host, "connect host") + ":" + std::to_string(port));
	// A null host was already reported by text() a line earlier, so maybe() records it here
	// without a second failure.
	record(id, "connect_async", {maybe(host), n(port)});
	addrinfo hints{}, *res = nullptr;
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	int err = 0, fd = -1;
	// Refusal is decided before any lookup or socket, so nothing needs releasing, yet the attempt
	// is already in both connects and the events.
	if (st.mode == ConnectMode::refuse) {
		errno = ECONNREFUSED;
		return -1;
	}
	if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
		err = EHOSTUNREACH;
	} else {
		// The connect blocks, so on leaving this branch the outcome is known: either fd is
		// connected, or fd is -1 and err holds the reason.
		fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
			// Saved before close(), which may overwrite errno.
			err = errno;
			if (fd >= 0)
				::close(fd);
			fd = -1;
		}
	}
	if (res)
		freeaddrinfo(res);
	// Only the callback is put off, not the connection. A failure is queued too, with fd -1 and
	// its error code. The tag comes from the same counter as the handler tags, so the two kinds
	// don't collide.
	if (st.mode == ConnectMode::deferred) {
		state().pending.push_back({callback, fd, err, data});
		return ++st.next_tag;
	}
	// Set again from err because close() and freeaddrinfo() ran since the failure and may have
	// changed errno.
	if (fd < 0) {
		errno = err; // the callback never runs
		return -1;
	}
	// Runs before this function returns, so the library sees its connect callback while it is
	// still inside its own call to connect_async.
	callback(fd, 0, data);
	return 0;
}

// Checks that a session watches a single descriptor, with at most one live handler for reading and
// one for writing. A breach is reported, but the handler is registered all the same.
int on_add_handler(int id, int fd, yahoo_input_condition cond, void *data)
{
	State &st = state();
	if (cond != YAHOO_INPUT_READ && cond != YAHOO_INPUT_WRITE)
		ADD_FAILURE() << "a handler for condition " << cond << " (expected READ or WRITE alone)";
	for (const Handler &h : live_handlers(id)) {
		if (h.fd != fd)
			ADD_FAILURE() << "session " << id << " watches descriptors " << h.fd << " and " << fd;
		if (h.cond == cond)
			ADD_FAILURE() << "session " << id << " registered a second live handler for condition " << cond;
	}
	int tag = ++st.next_tag;
	st.handlers.push_back({tag, id, fd, cond, data, false});
	return tag;
}

// Marks the entry as removed instead of erasing it. A second withdrawal of the same tag therefore
// finds no live match and ends in the failure at the bottom.
void on_remove_handler(int id, int tag)
{
	for (Handler &h : state().handlers)
		if (h.tag == tag && !h.removed) {
			// A wrong session id is reported, but the handler is still withdrawn, because the tag
			// alone picks it.
			if (h.id != id)
				ADD_FAILURE() << "handler " << tag << " of session " << h.id << " withdrawn as session " << id;
			h.removed = true;
			return;
		}
	ADD_FAILURE() << "withdrawing handler " << tag << ", which is not live";
}

void on_login_response(int id, int succ, const char *url) { record(id, "login_response", {n(succ), maybe(url)}); }

// The argument order matters to readers of the event: args[0] is the text, args[1] the fatal flag
// and args[2] the number.
void on_error(int id, const char *err, int fatal, int num)
{
	record(id, "error", {text(err, "error text"), n(fatal), n(num)});
}

void on_got_buddies(int id, YList *buds)
{
	check_list_links(buds);
	record(id, "got_buddies", buddy_items(buds, true));
}

void on_got_ignore(int id, YList *igns)
{
	check_list_links(igns);
	record(id, "got_ignore", buddy_items(igns, false));
}

void on_got_identities(int id, YList *ids)
{
	check_list_links(ids);
	record(id, "got_identities", text_items(ids));
}

void on_got_cookies(int id) { record(id, "got_cookies", {}); }

// Only msg may be null here. A buddy who comes online without a text reads "status_changed(bob, 0,
// NULL, 0, 0, 0)".
void on_status_changed(int id, const char *who, int stat, const char *msg, int away, int idle, int mobile)
{
	record(id, "status_changed", {text(who, "who"), n(stat), maybe(msg), n(away), n(idle), n(mobile)});
}

void on_contact_added(int id, const char *myid, const char *who, const char *msg)
{
	record(id, "contact_added", {text(myid, "myid"), text(who, "who"), text(msg, "msg")});
}

void on_rejected(int id, const char *who, const char *msg)
{
	record(id, "rejected", {text(who, "who"), text(msg, "msg")});
}

void on_got_search_result(int id, int found, int start, int total, YList *contacts)
{
	// The three numbers come first and the ids after them, so the event has three arguments plus
	// one for each non-null contact.
	std::vector<std::string> args{n(found), n(start), n(total)};
	for (const std::string &s : buddy_items(contacts, false))
		args.push_back(s);
	record(id, "got_search_result", args);
}

void on_got_im(int id, const char *me, const char *who, const char *msg, long tm, int stat, int utf8)
{
	record(id, "got_im", {text(me, "me"), text(who, "who"), text(msg, "msg"), n(tm), n(stat), n(utf8)});
}

void on_typing_notify(int id, const char *me, const char *who, int stat)
{
	record(id, "typing_notify", {text(me, "me"), text(who, "who"), n(stat)});
}

void on_game_notify(int id, const char *me, const char *who, int stat)
{
	record(id, "game_notify", {text(me, "me"), text(who, "who"), n(stat)});
}

void on_mail_notify(int id, const char *from, const char *subj, int cnt)
{
	record(id, "mail_notify", {text(from, "from"), text(subj, "subj"), n(cnt)});
}

void on_system_message(int id, const char *msg) { record(id, "system_message", {text(msg, "msg")}); }

void on_got_ping(int id, const char *errormsg) { record(id, "got_ping", {maybe(errormsg)}); }

void on_got_file(int id, const char *me, const char *who, const char *url, long expires, const char *msg,
			const char *fname, unsigned long fesize)
{
	record(id, "got_file", {text(me, "me"), text(who, "who"), text(url, "url"), n(expires), text(msg, "msg"),
				text(fname, "fname"), n(static_cast<long long>(fesize))});
}

void on_got_buddyicon(int id, const char *me, const char *who, const char *url, int checksum)
{
	record(id, "got_buddyicon", {text(me, "me"), text(who, "who"), text(url, "url"), n(checksum)});
}

void on_got_buddyicon_checksum(int id, const char *me, const char *who, int checksum)
{
	record(id, "got_buddyicon_checksum", {text(me, "me"), text(who, "who"), n(checksum)});
}

void on_got_buddyicon_request(int id, const char *me, const char *who)
{
	record(id, "got_buddyicon_request", {text(me, "me"), text(who, "who")});
}

void on_buddyicon_uploaded(int id, const char *url) { record(id, "buddyicon_uploaded", {text(url, "url")}); }

void on_got_conf_invite(int id, const char *me, const char *who, const char *room, const char *msg,
			       YList *members)
{
	check_list_links(members);
	// All members are folded into one argument, "a+b" for two of them, so the event has five
	// arguments however many there are.
	record(id, "got_conf_invite", {text(me, "me"), text(who, "who"), text(room, "room"), text(msg, "msg"),
				       join(text_items(members), "+")});
}

void on_conf_userdecline(int id, const char *me, const char *who, const char *room, const char *msg)
{
	record(id, "conf_userdecline", {text(me, "me"), text(who, "who"), text(room, "room"), text(msg, "msg")});
}

void on_conf_userjoin(int id, const char *me, const char *who, const char *room)
{
	record(id, "conf_userjoin", {text(me, "me"), text(who, "who"), text(room, "room")});
}

void on_conf_userleave(int id, const char *me, const char *who, const char *room)
{
	record(id, "conf_userleave", {text(me, "me"), text(who, "who"), text(room, "room")});
}

void on_conf_message(int id, const char *me, const char *who, const char *room, const char *msg, int utf8)
{
	record(id, "conf_message", {text(me, "me"), text(who, "who"), text(room, "room"), text(msg, "msg"), n(utf8)});
}

void on_chat_cat_xml(int id, const char *xml) { record(id, "chat_cat_xml", {text(xml, "xml")}); }

// Packs a member into one text, as id/age/attribs/alias/location. A null member is reported and
// becomes "NULL", which keeps its place in the list on_chat_join() builds.
std::string member(const yahoo_chat_member *m)
{
	if (!m) {
		ADD_FAILURE() << "a null chat member";
		return "NULL";
	}
	return text(m->id, "member id") + "/" + n(m->age) + "/" + n(m->attribs) + "/" + text(m->alias, "alias") + "/" +
	       text(m->location, "location");
}

void on_chat_join(int id, const char *me, const char *room, const char *topic, YList *members, int fd)
{
	check_list_links(members);
	std::vector<std::string> ms;
	for (YList *it = members; it; it = it->next)
		ms.push_back(member(static_cast<yahoo_chat_member *>(it->data)));
	// The descriptor number can differ between runs, so only whether there is one goes into the
	// event.
	record(id, "chat_join", {text(me, "me"), text(room, "room"), text(topic, "topic"), join(ms, "+"),
				 fd >= 0 ? "fd" : "no fd"});
}

void on_chat_userjoin(int id, const char *me, const char *room, struct yahoo_chat_member *who)
{
	record(id, "chat_userjoin", {text(me, "me"), text(room, "room"), member(who)});
}

void on_chat_userleave(int id, const char *me, const char *room, const char *who)
{
	record(id, "chat_userleave", {text(me, "me"), text(room, "room"), text(who, "who")});
}

void on_chat_message(int id, const char *me, const char *who, const char *room, const char *msg, int msgtype,
			    int utf8)
{
	record(id, "chat_message",
	       {text(me, "me"), text(who, "who"), text(room, "room"), text(msg, "msg"), n(msgtype), n(utf8)});
}

void on_chat_yahoologout(int id, const char *me) { record(id, "chat_yahoologout", {text(me, "me")}); }

void on_chat_yahooerror(int id, const char *me) { record(id, "chat_yahooerror", {text(me, "me")}); }

void on_got_webcam_image(int id, const char *who, const unsigned char *image, unsigned int image_size,
				unsigned int real_size, unsigned int timestamp)
{
	// Built with its length, so zero bytes inside the image are kept instead of ending the text.
	std::string bytes = image ? std::string(reinterpret_cast<const char *>(image), image_size) : "NULL";
	record(id, "got_webcam_image", {text(who, "who"), bytes, n(image_size), n(real_size), n(timestamp)});
}

void on_webcam_invite(int id, const char *me, const char *from)
{
	record(id, "webcam_invite", {text(me, "me"), text(from, "from")});
}

void on_webcam_invite_reply(int id, const char *me, const char *from, int accept)
{
	record(id, "webcam_invite_reply", {text(me, "me"), text(from, "from"), n(accept)});
}

void on_webcam_closed(int id, const char *who, int reason)
{
	record(id, "webcam_closed", {text(who, "who"), n(reason)});
}

void on_webcam_viewer(int id, const char *who, int connect)
{
	record(id, "webcam_viewer", {text(who, "who"), n(connect)});
}

void on_webcam_data_request(int id, int send) { record(id, "webcam_data_request", {n(send)}); }

// Log lines carry no session id and are recorded under 0. A line over 1023 characters is cut by
// vsnprintf() to fit the buffer with its terminator.
int on_log(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	record(0, "log", {buf});
	return 0;
}

// Turns got_im into ".got_im = on_got_im,". Each name in YMSG_CALLBACK_NAMES thus needs an on_
// function here with a matching signature, or the table doesn't compile. As designated
// initializers, the names must also follow the order of the struct's members.
#define ON(name) .name = on_##name,
const ymsg::Callbacks recording{YMSG_CALLBACK_NAMES(ON)};
#undef ON

} // namespace

const ymsg::Callbacks &recording_callbacks() { return recording; }

// Gives texts like "login_response(0, NULL)", which the tests compare whole. Commas inside an
// argument are not escaped, so two different argument lists can read the same.
std::string Event::str() const { return kind + "(" + join(args, ", ") + ")"; }

} // namespace harness
