// The packets a client sends, with their keys in the order servers expect.
#include "requests.h"

#include "keys.h"

namespace ymsg::request {

// Each function builds one complete packet and touches no connection or session state; the caller
// sends it. Fields go out in the order of the add() calls, so reordering a chain changes the bytes
// on the wire. Text and ids are copied into the packet, so the arguments need not outlive the
// call.
Packet verify() { return Packet(SVC_VERIFY, 0); }

Packet auth(std::string_view id)
{
	Packet p(SVC_AUTH, 0);
	p.add(kId, id);
	return p;
}

// The id goes in three times, under keys 0, 2 and 1, with both challenge answers between the first
// two.
Packet login_answer(std::string_view id, const ChallengeResponses &responses, uint32_t initial_state,
		    std::string_view client_version, uint32_t session_id)
{
	Packet p(SVC_AUTHRESP, initial_state, session_id);
	p.add(kAccount, id).add(kResponse6, responses.resp6).add(kResponse96, responses.resp96).add(kLoginId, id).add(kId, id);
	if (!client_version.empty())
		p.add(kClientVersion, client_version);
	return p;
}

Packet list(uint32_t session_id) { return Packet(SVC_LIST, 0, session_id); }

Packet userstat(uint32_t session_id) { return Packet(SVC_USERSTAT, 0, session_id); }

Packet add_buddy(std::string_view me, std::string_view who, std::string_view group, std::string_view text,
		 uint32_t session_id)
{
	Packet p(SVC_ADDBUDDY, 0, session_id);
	p.add(kId, me).add(kBuddy, who).add(kGroup, group).add(kText, text);
	return p;
}

Packet remove_buddy(std::string_view me, std::string_view who, std::string_view group, uint32_t session_id)
{
	Packet p(SVC_REMBUDDY, 0, session_id);
	p.add(kId, me).add(kBuddy, who).add(kGroup, group);
	return p;
}

Packet reject_contact(std::string_view me, std::string_view who, std::string_view text, uint32_t session_id)
{
	Packet p(SVC_REJECTCONTACT, 0, session_id);
	p.add(kId, me).add(kBuddy, who).add(kText, text);
	return p;
}

// The state is sent as key 10 with value 0, and no text or away key follows.
Packet back(uint32_t session_id)
{
	Packet p(SVC_ISBACK, 0, session_id);
	p.add(kState, static_cast<long long>(kAvailable));
	return p;
}

Packet away(uint32_t state, std::string_view text, bool away, uint32_t session_id)
{
	// The state travels twice, in the header and in key 10.
	Packet p(SVC_ISAWAY, state, session_id);
	p.add(kState, static_cast<long long>(state));
	// A custom state sends its text key even when empty; state 2 with no text sends only keys 10
	// and 47.
	if (state == kCustom || !text.empty())
		p.add(kStatusText, text);
	p.add(kAway, away ? 1LL : 0LL);
	return p;
}

void message(Packet &into, std::string_view from, std::string_view to, std::string_view text, bool utf8,
	     uint32_t session_id)
{
	// Every header field is set again, since a kept packet may still hold other values.
	into.version = kVersion;
	into.vendor = 0;
	into.service = SVC_MESSAGE;
	into.status = kStatusMessageOut;
	into.session_id = session_id;
	// from, to and text must not point into this packet, as its payload is emptied before they are
	// copied.
	into.clear_fields();
	into.add(kId, from).add(kRecipient, to).add(kText, text);
	// Plain text is marked by leaving the key out, not by sending 0.
	if (utf8)
		into.add(kUtf8, 1LL);
	into.add(kImvironment, ";0").add(kImvironmentFlag, 0LL);
}

Packet message(std::string_view from, std::string_view to, std::string_view text, bool utf8, uint32_t session_id)
{
	Packet p;
	message(p, from, to, text, utf8, session_id);
	return p;
}

// Start and stop differ only in key 13, 1 or 0; the text is a single space either way.
Packet typing(std::string_view from, std::string_view to, bool typing, uint32_t session_id)
{
	Packet p(SVC_NOTIFY, kStatusTyping, session_id);
	p.add(kNotifyKind, "TYPING").add(kId, from).add(kText, " ").add(kFlag, typing ? 1LL : 0LL).add(kRecipient, to);
	return p;
}

Packet logoff(uint32_t session_id) { return Packet(SVC_LOGOFF, 0, session_id); }

Packet keepalive(std::string_view me, uint32_t session_id)
{
	Packet p(SVC_KEEPALIVE, 0, session_id);
	p.add(kAccount, me);
	return p;
}

Packet ping(uint32_t session_id) { return Packet(SVC_PING, 0, session_id); }

} // namespace ymsg::request
