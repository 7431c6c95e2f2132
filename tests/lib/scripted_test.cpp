// The library against a scripted server: the login and the wire form of what it sends.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "scripted.h"
#include "session.h"

namespace {

using namespace harness;
using namespace ymsg::keys;
using ymsg::Packet;

// Plays the server's side by hand rather than through login(), so that each packet of the
// handshake can be checked on its own before it is answered.
TEST_F(Scripted, LoginOnTheWireAndAListInTwoPackets)
{
	int id = open_session(kUser, kPass, srv.port());
	ASSERT_GT(id, 0);
	yahoo_login(id, YAHOO_STATUS_INVISIBLE);
	ASSERT_TRUE(srv.accept_client());

	Packet p;
	ASSERT_TRUE(srv.next(p));
	EXPECT_EQ(p.service, ymsg::SVC_VERIFY);
	EXPECT_EQ(p.version, 10);
	// No session id is known yet. The server hands out kSid in its AUTH answer, and the AUTHRESP
	// further down has to carry it.
	EXPECT_EQ(p.session_id, 0u);
	EXPECT_EQ(p.size(), 0u);
	srv.send(Packet(ymsg::SVC_VERIFY, 1));

	ASSERT_TRUE(srv.next(p));
	EXPECT_EQ(p.service, ymsg::SVC_AUTH);
	EXPECT_EQ(fields(p), (KV{{kId, kUser}}));
	srv.send(make_packet(ymsg::SVC_AUTH, 1, {{kId, kUser}, {kChallenge, kVectorChallenge}, {kAuthType, "0"}}, kSid));

	ASSERT_TRUE(srv.next(p));
	EXPECT_EQ(p.service, ymsg::SVC_AUTHRESP);
	EXPECT_EQ(p.status, 12u) << "the initial state goes in the header";
	EXPECT_EQ(p.session_id, kSid);
	// fields() keeps the order on the wire, so the comparison below also fixes the order of the
	// keys. The client version is only required to be there and not empty; it is then taken off so
	// the other five can be compared exactly.
	KV f = fields(p);
	ASSERT_EQ(f.size(), 6u);
	EXPECT_EQ(f[5].first, kClientVersion);
	EXPECT_FALSE(f[5].second.empty());
	f.pop_back();
	// Both responses belong to kPass and kVectorChallenge in scripted.h. Changing either constant
	// makes these two texts wrong.
	EXPECT_EQ(f, (KV{{kAccount, kUser}, {kResponse6, "vBDv6KumvqiYmbFlPH14kg--"}, {kResponse96, "Uxy3II4zcU5n.yRNrPr_.w--"}, {kLoginId, kUser}, {kId, kUser}}));

	// Nothing queued: the write handler is gone, the read handler stays.
	run_for(0.05);
	auto live = live_handlers(id);
	ASSERT_EQ(live.size(), 1u);
	EXPECT_EQ(live[0].cond, YAHOO_INPUT_READ);
	// The AUTHRESP alone is no success: the program hears of the login only once the server has
	// answered further, here with the list.
	EXPECT_EQ(count(id, "login_response"), 0);

	// A line cut between two packets; a buddy in two groups; "(No Group)" kept.
	srv.send(make_packet(ymsg::SVC_LIST, 5, {{kBuddyList, "Friends:bob,ca"}}, kSid));
	// The first packet ends in "ca" and this one begins with "rol", which together make carol in
	// Friends. The first has status 5 and this one 0, and the lists are expected once, after the
	// second.
	srv.send(make_packet(ymsg::SVC_LIST, 0,
			     {{kBuddyList, "rol\nWork:carol,dave\n(No Group):zed\n"}, {kIgnoreList, "spam1,spam2"}, {kIdentities, "t1e,t1e_alt"},
			      {kCookie, "Y\tv=1; path=/"}, {kCookie, "T\tz=2"}, {kListOwner, kUser}},
			     kSid));
	// Cookies come last in the expected order, so once they are reported the events before them
	// can be compared as a whole.
	ASSERT_TRUE(run_until([&] { return count(id, "got_cookies") > 0; })) << dump(id);
	std::vector<std::string> want{
		"connect_async(127.0.0.1, " + std::to_string(srv.port()) + ")",
		"login_response(0, NULL)",
		"got_buddies(Friends/bob, Friends/carol, Work/carol, Work/dave, (No Group)/zed)",
		"got_ignore(spam1, spam2)",
		"got_identities(t1e, t1e_alt)",
		"got_cookies()",
	};
	// Compares everything since the session was opened, so an extra event, a repeated one or a
	// changed order fails as well as a missing one.
	EXPECT_EQ(since(id, 0), want);
	EXPECT_EQ(yahoo_current_status(id), YAHOO_STATUS_INVISIBLE);
}

TEST_F(Scripted, LoginAnswerArrivingByteByByte)
{
	int id = open_session(kUser, kPass, srv.port());
	yahoo_login(id, 0);
	Packet resp;
	ASSERT_TRUE(srv.serve_login(resp, kUser, kVectorChallenge, kSid));
	// Both packets go into one buffer, so the cuts fall at every place: inside a header, inside a
	// field and between the end of one packet and the start of the next.
	std::string bytes;
	ymsg::encode(make_packet(ymsg::SVC_LIST, 0, {{kBuddyList, "Friends:bob\n"}}, kSid), bytes);
	ymsg::encode(make_packet(ymsg::SVC_LOGON, 0, {{kAccount, kUser}, {kId, kUser}, {kCount, "1"}, {kBuddy, "bob"}, {kState, "0"}}, kSid), bytes);
	for (char c : bytes) {
		srv.send_raw(std::string_view(&c, 1));
		// Gives the loop a turn after each byte, so the library can meet it alone instead of
		// finding several gathered in the socket.
		turn(1);
	}
	ASSERT_TRUE(run_until([&] { return count(id, "status_changed") > 0; })) << dump(id);
	// Index 0 is the connect_async event, which is of no interest here and is skipped.
	EXPECT_EQ(since(id, 1), (std::vector<std::string>{"login_response(0, NULL)", "got_buddies(Friends/bob)",
							  "status_changed(bob, 0, NULL, 0, 0, 0)"}));
}

// What each call puts on the wire once logged in.
TEST_F(Scripted, OutgoingPackets)
{
	int id = login();
	// One row for each call: what to do, and the service, header status and exact fields expected
	// from it. The rows run in order on the same session, so each starts from the state the one
	// before it left.
	struct Case {
		const char *what;
		std::function<void()> call;
		uint16_t service;
		uint32_t status;
		KV kv;
		int state_after; // yahoo_current_status afterwards, or -2 when not looked at
	};
	const std::string long_text(3000, 'x');
	// Things to keep when adding rows: a null identity is sent as kUser while a given one is sent
	// as it is, kUtf8 appears only for a message flagged as UTF-8, and available becomes ISBACK
	// without a text but ISAWAY with one.
	const Case cases[] = {
		{"back", [&] { yahoo_set_away(id, YAHOO_STATUS_AVAILABLE, nullptr, 0); }, ymsg::SVC_ISBACK, 0, {{kState, "0"}}, 0},
		{"custom text", [&] { yahoo_set_away(id, YAHOO_STATUS_CUSTOM, "at lunch \xc3\xbc", 1); }, ymsg::SVC_ISAWAY, 99,
		 {{kState, "99"}, {kStatusText, "at lunch \xc3\xbc"}, {kAway, "1"}}, 99},
		{"busy", [&] { yahoo_set_away(id, YAHOO_STATUS_BUSY, nullptr, 1); }, ymsg::SVC_ISAWAY, 2, {{kState, "2"}, {kAway, "1"}}, 2},
		{"available with a text", [&] { yahoo_set_away(id, YAHOO_STATUS_AVAILABLE, "here", 0); }, ymsg::SVC_ISAWAY, 0,
		 {{kState, "0"}, {kStatusText, "here"}, {kAway, "0"}}, 0},
		{"invisible", [&] { yahoo_set_away(id, YAHOO_STATUS_INVISIBLE, nullptr, 0); }, ymsg::SVC_ISAWAY, 12,
		 {{kState, "12"}, {kAway, "0"}}, 12},
		{"utf-8 message", [&] { yahoo_send_im(id, nullptr, "bob", "hi \xc3\xbc", 1, 0); }, ymsg::SVC_MESSAGE, 0x5A55AA56,
		 {{kId, kUser}, {kRecipient, "bob"}, {kText, "hi \xc3\xbc"}, {kUtf8, "1"}, {kImvironment, ";0"}, {kImvironmentFlag, "0"}}, -2},
		{"plain message from an identity", [&] { yahoo_send_im(id, "t1e_alt", "bob", long_text.c_str(), 0, 0); },
		 ymsg::SVC_MESSAGE, 0x5A55AA56, {{kId, "t1e_alt"}, {kRecipient, "bob"}, {kText, long_text}, {kImvironment, ";0"}, {kImvironmentFlag, "0"}}, -2},
		{"typing on", [&] { yahoo_send_typing(id, nullptr, "bob", 1); }, ymsg::SVC_NOTIFY, 0x16,
		 {{kNotifyKind, "TYPING"}, {kId, kUser}, {kText, " "}, {kFlag, "1"}, {kRecipient, "bob"}}, -2},
		{"typing off", [&] { yahoo_send_typing(id, nullptr, "bob", 0); }, ymsg::SVC_NOTIFY, 0x16,
		 {{kNotifyKind, "TYPING"}, {kId, kUser}, {kText, " "}, {kFlag, "0"}, {kRecipient, "bob"}}, -2},
		{"add buddy", [&] { yahoo_add_buddy(id, "bob", "Friends", "hello"); }, ymsg::SVC_ADDBUDDY, 0,
		 {{kId, kUser}, {kBuddy, "bob"}, {kGroup, "Friends"}, {kText, "hello"}}, -2},
		{"remove buddy", [&] { yahoo_remove_buddy(id, "bob", "Friends"); }, ymsg::SVC_REMBUDDY, 0,
		 {{kId, kUser}, {kBuddy, "bob"}, {kGroup, "Friends"}}, -2},
		{"reject", [&] { yahoo_reject_buddy(id, "bob", "no"); }, ymsg::SVC_REJECTCONTACT, 0,
		 {{kId, kUser}, {kBuddy, "bob"}, {kText, "no"}}, -2},
		{"keepalive", [&] { yahoo_keepalive(id); }, ymsg::SVC_KEEPALIVE, 0, {{kAccount, kUser}}, -2},
		{"list", [&] { yahoo_get_list(id); }, ymsg::SVC_LIST, 0, {}, -2},
		{"refresh", [&] { yahoo_refresh(id); }, ymsg::SVC_USERSTAT, 0, {}, -2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		c.call();
		Packet p;
		// An assertion and not an expectation: if a call sent nothing, going on would compare
		// every later row with the wrong packet.
		ASSERT_TRUE(srv.next(p));
		EXPECT_EQ(p.service, c.service);
		EXPECT_EQ(p.status, c.status);
		EXPECT_EQ(p.session_id, kSid);
		EXPECT_EQ(fields(p), c.kv);
		if (c.state_after != -2) {
			EXPECT_EQ(yahoo_current_status(id), c.state_after);
		}
	}
	// The loop took one packet for each call, so anything still arriving here was sent in excess.
	EXPECT_TRUE(srv.drain(0.1).empty()) << "one packet per call";
	EXPECT_EQ(count(id, "error"), 0) << dump(id);

	// Logoff flushes before returning: the server has it without another loop turn.
	yahoo_logoff(id);
	EXPECT_TRUE(live_handlers(id).empty());
	EXPECT_EQ(yahoo_current_status(id), YAHOO_STATUS_OFFLINE);
	Packet p;
	ASSERT_TRUE(srv.next(p));
	EXPECT_EQ(p.service, ymsg::SVC_LOGOFF);
	EXPECT_EQ(p.session_id, kSid);
	// The session has not been closed, only logged off, so the id is still in use; the message
	// must be dropped without reaching the server.
	yahoo_send_im(id, nullptr, "bob", "after logoff", 0, 0);
	EXPECT_TRUE(srv.drain(0.1).empty());
}

// A line leaves in the call that wrote it when the socket takes it; only what the socket
// cannot take waits for a write handler, which goes once all of it is out.
TEST_F(Scripted, OutputLeavesAtOnceAndWaitsOnlyForAFullSocket)
{
	int id = login();
	// Counts the write-ready turns recorded so far. The login may have caused some, so the test
	// compares with the count taken before it sends anything.
	auto write_turns = [] {
		return std::count_if(state().calls.begin(), state().calls.end(), [](const ReadyCall &c) { return c.write; });
	};
	auto before = write_turns();
	yahoo_send_im(id, nullptr, "bob", "now", 0, 0);
	// Looked at before the loop gets another turn, so a write handler added by the call would
	// still be there to see.
	auto live = live_handlers(id);
	ASSERT_EQ(live.size(), 1u) << "no write handler for a line the socket took";
	EXPECT_EQ(live[0].cond, YAHOO_INPUT_READ);
	Packet p;
	ASSERT_TRUE(srv.next(p));
	EXPECT_EQ(p.get(kText), "now");
	EXPECT_EQ(write_turns(), before) << "sent without a write-ready turn";

	// A small send buffer and a server that does not read: the socket fills.
	int small = 4096;
	// The handler record gives the test the library's own descriptor, and with it a way to shrink
	// the send buffer from outside.
	ASSERT_EQ(setsockopt(live[0].fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
	const std::string text(30000, 'q');
	int sent = 0;
	// Stops as soon as a second handler shows up. The limit of 100 messages, 3,000,000 characters
	// of text, keeps the test from looping for ever if none does.
	while (live_handlers(id).size() < 2 && sent < 100) {
		yahoo_send_im(id, nullptr, "bob", text.c_str(), 0, 0);
		++sent;
	}
	ASSERT_EQ(live_handlers(id).size(), 2u) << "no write handler after " << sent << " messages";
	EXPECT_EQ(live_handlers(id)[1].cond, YAHOO_INPUT_WRITE);
	// Reading makes room and lets the write handler drain the rest. Every message has to come out
	// whole: a partial write resumed at the wrong byte would spoil a text or the packet after it.
	for (int i = 0; i < sent; ++i) {
		ASSERT_TRUE(srv.next(p)) << "message " << i;
		EXPECT_EQ(p.get(kText), text);
	}
	EXPECT_GT(write_turns(), before);
	// Waits instead of checking at once, since the server may hold the last message before the
	// library has withdrawn its handler.
	EXPECT_TRUE(run_until([&] { return live_handlers(id).size() == 1; })) << "the write handler stays";
	EXPECT_EQ(count(id, "error"), 0) << dump(id);
}

TEST_F(Scripted, TooLongMessageIsRefusedAndNothingSent)
{
	int id = login();
	// The previous test gets texts of 30000 characters through, so the limit lies somewhere
	// between that and these 70000.
	std::string huge(70000, 'a');
	yahoo_send_im(id, nullptr, "bob", huge.c_str(), 0, 0);
	// The error must be there as soon as the call returns, as no loop turn is run in between.
	auto errs = events(id, "error");
	ASSERT_EQ(errs.size(), 1u) << dump(id);
	EXPECT_NE(errs[0].args[0].find("too long"), std::string::npos) << errs[0].str();
	EXPECT_EQ(errs[0].args[1], "0") << "not fatal";
	// Shows two things at once: the session still works, and the refused message left nothing
	// behind, since the short one is the sole packet to arrive.
	yahoo_send_im(id, nullptr, "bob", "short", 0, 0);
	auto got = srv.drain(0.2);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].get(kText), "short");
}

TEST_F(Scripted, CallsBeforeLoginAndOnUnknownIdsDoNothing)
{
	int id = open_session(kUser, kPass, srv.port());
	// The same ten calls are made on a session before its login, on an id that was not opened, and
	// on a connected session that has not finished logging in.
	auto calls = [](int sid) {
		yahoo_send_im(sid, nullptr, "bob", "early", 0, 0);
		yahoo_set_away(sid, YAHOO_STATUS_BUSY, nullptr, 1);
		yahoo_send_typing(sid, nullptr, "bob", 1);
		yahoo_add_buddy(sid, "bob", "Friends", "");
		yahoo_remove_buddy(sid, "bob", "Friends");
		yahoo_reject_buddy(sid, "bob", "");
		yahoo_get_list(sid);
		yahoo_refresh(sid);
		yahoo_keepalive(sid);
		yahoo_logoff(sid);
	};
	calls(id); // before yahoo_login
	calls(id + 1000);
	// With no session behind the id, the calls return 0 whatever descriptor they are given, and
	// the close below has nothing to act on.
	EXPECT_EQ(yahoo_read_ready(id + 1000, 3, nullptr), 0);
	EXPECT_EQ(yahoo_write_ready(id + 1000, 3, nullptr), 0);
	EXPECT_EQ(yahoo_current_status(id + 1000), YAHOO_STATUS_OFFLINE);
	yahoo_close(id + 1000);

	// The earlier calls, a logoff among them, must not have spoiled the session: it still connects
	// and starts its handshake.
	yahoo_login(id, 0);
	ASSERT_TRUE(srv.accept_client());
	calls(id); // connected, not logged in
	std::vector<uint16_t> services;
	for (const Packet &p : srv.drain(0.3))
		services.push_back(p.service);
	// Just the two handshake packets. Anything more would come from one of the ten calls, sent too
	// early or kept back and sent later.
	EXPECT_EQ(services, (std::vector<uint16_t>{ymsg::SVC_VERIFY, ymsg::SVC_AUTH}));
	EXPECT_EQ(yahoo_current_status(id), YAHOO_STATUS_OFFLINE);
}

TEST_F(Scripted, RefusedLoginAnswers)
{
	struct Case {
		const char *what;
		KV extra;
		std::string challenge;
		const char *error_has;
	};
	// The first two rows have a good challenge and differ in the authentication type. The third
	// sends no type at all, so its refusal comes from the challenge.
	const Case cases[] = {
		{"auth type 1", {{kAuthType, "1"}}, kVectorChallenge, "unsupported authentication type 1"},
		{"auth type 2", {{kAuthType, "2"}}, kVectorChallenge, "unsupported authentication type 2"},
		{"challenge too short", {}, "short", "challenge"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A server for each row, so a packet or connection left from one refusal can't be taken
		// for part of the next.
		ScriptedServer s;
		int id = open_session(kUser, kPass, s.port());
		yahoo_login(id, 0);
		Packet p;
		ASSERT_TRUE(s.accept_client());
		ASSERT_TRUE(s.next(p));
		s.send(Packet(ymsg::SVC_VERIFY, 1));
		ASSERT_TRUE(s.next(p));
		KV kv{{kId, kUser}, {kChallenge, c.challenge}};
		kv.insert(kv.end(), c.extra.begin(), c.extra.end());
		s.send(make_packet(ymsg::SVC_AUTH, 1, kv, kSid));
		ASSERT_TRUE(run_until([&] { return count(id, "login_response") > 0; })) << dump(id);
		// The wait above ends at the first login_response. Running on gives a second report time
		// to appear and break the count of two.
		run_for(0.1);
		auto evs = since(id, 1);
		// Exactly one error and then the failed login: with two events, one of them the error and
		// the last the response, the order is settled too.
		ASSERT_EQ(evs.size(), 2u) << dump(id);
		auto err = events(id, "error");
		ASSERT_EQ(err.size(), 1u);
		EXPECT_NE(err[0].args[0].find(c.error_has), std::string::npos) << err[0].str();
		EXPECT_EQ(evs[1], "login_response(-1, NULL)");
		// The server has not closed its side here, so it is the library that must stop watching
		// the connection after a refusal.
		EXPECT_TRUE(live_handlers(id).empty());
		EXPECT_TRUE(s.drain(0.1).empty()) << "no AUTHRESP after a refusal";
		// A late read-ready call for a session that has already failed returns 0 as well.
		EXPECT_EQ(yahoo_read_ready(id, 0, nullptr), 0);
		yahoo_close(id);
	}
}

TEST_F(Scripted, FailedLoginIsReportedOnceWithItsUrl)
{
	// A refusal ends the login, and the close after it is not reported again; a code that
	// does not end it leaves the close to be reported, or the program would wait for ever.
	struct Case {
		const char *code;
		std::vector<std::string> reports;
	};
	// Code 13 gives a single report. Code 2 gives its own and then a -1 without a URL, which
	// stands for the close.
	const Case cases[] = {
		{"13", {"login_response(13, http://help.example/pw)"}},
		{"2", {"login_response(2, http://help.example/pw)", "login_response(-1, NULL)"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.code);
		ScriptedServer s;
		int id = open_session(kUser, kPass, s.port());
		yahoo_login(id, 0);
		Packet resp;
		ASSERT_TRUE(s.serve_login(resp, kUser, kVectorChallenge, kSid));
		s.send(make_packet(ymsg::SVC_AUTHRESP, 0xFFFFFFFF, {{kCode, c.code}, {kUrl, "http://help.example/pw"}}, kSid));
		// Closes straight after sending, so the answer and the end of the connection may reach the
		// library together. It has to handle the packet before it acts on the close.
		s.close_client();
		ASSERT_TRUE(run_until([&] { return count(id, "login_response") > 0; }));
		// For code 2 the wait above is over after the first of the two reports, so the loop must
		// run on before the list is compared.
		run_for(0.2);
		EXPECT_EQ(since(id, 1), c.reports);
		EXPECT_TRUE(live_handlers(id).empty()) << "withdrawn once the server closed";
		yahoo_close(id);
	}
}

TEST_F(Scripted, ServerClosingDuringLoginIsOneSockResponse)
{
	int id = open_session(kUser, kPass, srv.port());
	yahoo_login(id, 0);
	Packet p;
	ASSERT_TRUE(srv.accept_client());
	ASSERT_TRUE(srv.next(p));
	srv.close_client();
	ASSERT_TRUE(run_until([&] { return count(id, "login_response") > 0; }));
	run_for(0.2);
	// The close alone ends the login, with one report and no error event beside it.
	EXPECT_EQ(since(id, 1), (std::vector<std::string>{"login_response(-1, NULL)"}));
	EXPECT_TRUE(live_handlers(id).empty());
}

} // namespace
