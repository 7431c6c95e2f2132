// What the program sends once logged in: each call queues one request.
#include "requests.h"
#include "session.h"

namespace ymsg {

// Each call checks that the session is logged in, fills in defaults for missing arguments, builds
// a request and hands it to queue() with a short label. Only send_packet() reports a refusal; the
// others return silently when logged out or when a required argument is missing.
bool Session::send_packet(Packet p)
{
	if (phase_ != Phase::logged_in)
		return false;
	queue(std::move(p), "packet");
	return true;
}

void Session::get_list()
{
	if (logged_in())
		queue(request::list(), "the list request");
}

void Session::refresh()
{
	if (logged_in())
		queue(request::userstat(), "the presence request");
}

void Session::keepalive()
{
	if (!logged_in())
		return;
	queue(request::keepalive(user_), "KEEPALIVE");
}

void Session::add_buddy(const char *who, const char *group, const char *msg)
{
	if (!logged_in() || !who || !*who)
		return;
	// A null or empty group becomes "Friends".
	queue(request::add_buddy(user_, who, group && *group ? group : "Friends", msg ? msg : ""), "the buddy request");
}

void Session::remove_buddy(const char *who, const char *group)
{
	// No default group here: null stops the removal, while an empty name is sent as it is.
	if (!logged_in() || !who || !*who || !group)
		return;
	queue(request::remove_buddy(user_, who, group), "the buddy removal");
}

void Session::reject_buddy(const char *who, const char *msg)
{
	if (!logged_in() || !who || !*who)
		return;
	queue(request::reject_contact(user_, who, msg ? msg : ""), "the rejection");
}

void Session::set_away(enum yahoo_status state, const char *msg, int away)
{
	if (!logged_in())
		return;
	// Available with a text cannot go as ISBACK, which has no text key, so it goes as ISAWAY with
	// state 0.
	if (state == YAHOO_STATUS_AVAILABLE && !(msg && *msg))
		queue(request::back(), "the presence change");
	else
		queue(request::away(static_cast<uint32_t>(state), msg ? msg : "", away != 0), "the status text");
	status_ = state;
}

void Session::send_im(const char *from, const char *who, const char *msg, int utf8)
{
	// A null msg is dropped, but an empty one is sent.
	if (!logged_in() || !who || !*who || !msg)
		return;
	queue(request::message(from && *from ? from : user_.c_str(), who, msg, utf8 != 0), std::string("the message to ") + who);
}

void Session::send_typing(const char *from, const char *who, int typ)
{
	if (!logged_in() || !who || !*who)
		return;
	queue(request::typing(from && *from ? from : user_.c_str(), who, typ != 0), "the typing notice");
}

} // namespace ymsg
