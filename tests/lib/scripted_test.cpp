// The library against a scripted server: the wire form of what it sends, and packets ymsgd never sends.
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "session.h"

namespace {

using namespace harness;
using ymsg::Packet;
using KV = std::vector<std::pair<int, std::string>>;

constexpr uint32_t kSid = 0x12345678;
// The login of protocol.md's test vector.
constexpr const char *kUser = "t1e";
constexpr const char *kPass = "123456";
constexpr const char *kChallenge = "WC1N_zGuT1qvSoVCaLLD7g--";

class Scripted : public LibTest {
protected:
	// Logs in through the scripted server; the list is empty and nobody is online.
	int login() { return login(srv); }
	int login(ScriptedServer &s, int initial = 0)
	{
		int id = open_session(kUser, kPass, s.port());
		yahoo_login(id, initial);
		Packet resp;
		EXPECT_TRUE(s.serve_login(resp, kUser, kChallenge, kSid));
		s.send(make_packet(ymsg::SVC_LIST, 0, {{87, ""}, {3, kUser}}, kSid));
		s.send(make_packet(ymsg::SVC_LOGON, 0, {{0, kUser}, {1, kUser}, {8, "0"}}, kSid));
		EXPECT_TRUE(run_until([&] { return count(id, "got_buddies") > 0; })) << dump(id);
		EXPECT_TRUE(has(id, "login_response(0, NULL)")) << dump(id);
		return id;
	}

	// The events of a session from index from on, as texts.
	std::vector<std::string> since(int id, size_t from)
	{
		std::vector<std::string> out;
		auto all = events(id);
		for (size_t i = from; i < all.size(); ++i)
			out.push_back(all[i].str());
		return out;
	}

	// Sends p, then a PING as a marker, and returns what the session reported before the marker.
	std::vector<std::string> answer_to(int id, const Packet &p)
	{
		size_t from = events(id).size();
		srv.send(p);
		srv.send(make_packet(ymsg::SVC_PING, 0, {{143, "60"}, {144, "13"}}, kSid));
		EXPECT_TRUE(run_until([&] { return count(id, "got_ping") > 0 && since(id, from).size() > 0 &&
						   since(id, from).back() == "got_ping(NULL)"; }))
			<< dump(id);
		std::vector<std::string> got = since(id, from);
		if (!got.empty())
			got.pop_back();
		return got;
	}

	ScriptedServer srv;
};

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
	EXPECT_EQ(p.session_id, 0u);
	EXPECT_EQ(p.size(), 0u);
	srv.send(Packet(ymsg::SVC_VERIFY, 1));

	ASSERT_TRUE(srv.next(p));
	EXPECT_EQ(p.service, ymsg::SVC_AUTH);
	EXPECT_EQ(fields(p), (KV{{1, kUser}}));
	srv.send(make_packet(ymsg::SVC_AUTH, 1, {{1, kUser}, {94, kChallenge}, {13, "0"}}, kSid));

	ASSERT_TRUE(srv.next(p));
	EXPECT_EQ(p.service, ymsg::SVC_AUTHRESP);
	EXPECT_EQ(p.status, 12u) << "the initial state goes in the header";
	EXPECT_EQ(p.session_id, kSid);
	KV f = fields(p);
	ASSERT_EQ(f.size(), 6u);
	EXPECT_EQ(f[5].first, 135);
	EXPECT_FALSE(f[5].second.empty());
	f.pop_back();
	EXPECT_EQ(f, (KV{{0, kUser}, {6, "vBDv6KumvqiYmbFlPH14kg--"}, {96, "Uxy3II4zcU5n.yRNrPr_.w--"}, {2, kUser}, {1, kUser}}));

	// Nothing queued: the write handler is gone, the read handler stays.
	run_for(0.05);
	auto live = live_handlers(id);
	ASSERT_EQ(live.size(), 1u);
	EXPECT_EQ(live[0].cond, YAHOO_INPUT_READ);
	EXPECT_EQ(count(id, "login_response"), 0);

	// A line cut between two packets; a buddy in two groups; "(No Group)" kept.
	srv.send(make_packet(ymsg::SVC_LIST, 5, {{87, "Friends:bob,ca"}}, kSid));
	srv.send(make_packet(ymsg::SVC_LIST, 0,
			     {{87, "rol\nWork:carol,dave\n(No Group):zed\n"}, {88, "spam1,spam2"}, {89, "t1e,t1e_alt"},
			      {59, "Y\tv=1; path=/"}, {59, "T\tz=2"}, {3, kUser}},
			     kSid));
	ASSERT_TRUE(run_until([&] { return count(id, "got_cookies") > 0; })) << dump(id);
	std::vector<std::string> want{
		"connect_async(127.0.0.1, " + std::to_string(srv.port()) + ")",
		"login_response(0, NULL)",
		"got_buddies(Friends/bob, Friends/carol, Work/carol, Work/dave, (No Group)/zed)",
		"got_ignore(spam1, spam2)",
		"got_identities(t1e, t1e_alt)",
		"got_cookies()",
	};
	EXPECT_EQ(since(id, 0), want);
	EXPECT_EQ(yahoo_current_status(id), YAHOO_STATUS_INVISIBLE);
}

TEST_F(Scripted, LoginAnswerArrivingByteByByte)
{
	int id = open_session(kUser, kPass, srv.port());
	yahoo_login(id, 0);
	Packet resp;
	ASSERT_TRUE(srv.serve_login(resp, kUser, kChallenge, kSid));
	std::string bytes;
	ymsg::encode(make_packet(ymsg::SVC_LIST, 0, {{87, "Friends:bob\n"}}, kSid), bytes);
	ymsg::encode(make_packet(ymsg::SVC_LOGON, 0, {{0, kUser}, {1, kUser}, {8, "1"}, {7, "bob"}, {10, "0"}}, kSid), bytes);
	for (char c : bytes) {
		srv.send_raw(std::string_view(&c, 1));
		turn(1);
	}
	ASSERT_TRUE(run_until([&] { return count(id, "status_changed") > 0; })) << dump(id);
	EXPECT_EQ(since(id, 1), (std::vector<std::string>{"login_response(0, NULL)", "got_buddies(Friends/bob)",
							  "status_changed(bob, 0, NULL, 0, 0, 0)"}));
}

// What each call puts on the wire once logged in.
TEST_F(Scripted, OutgoingPackets)
{
	int id = login();
	struct Case {
		const char *what;
		std::function<void()> call;
		uint16_t service;
		uint32_t status;
		KV kv;
		int state_after; // yahoo_current_status afterwards, or -2 when not looked at
	};
	const std::string long_text(3000, 'x');
	const Case cases[] = {
		{"back", [&] { yahoo_set_away(id, YAHOO_STATUS_AVAILABLE, nullptr, 0); }, ymsg::SVC_ISBACK, 0, {{10, "0"}}, 0},
		{"custom text", [&] { yahoo_set_away(id, YAHOO_STATUS_CUSTOM, "at lunch \xc3\xbc", 1); }, ymsg::SVC_ISAWAY, 99,
		 {{10, "99"}, {19, "at lunch \xc3\xbc"}, {47, "1"}}, 99},
		{"busy", [&] { yahoo_set_away(id, YAHOO_STATUS_BUSY, nullptr, 1); }, ymsg::SVC_ISAWAY, 2, {{10, "2"}, {47, "1"}}, 2},
		{"available with a text", [&] { yahoo_set_away(id, YAHOO_STATUS_AVAILABLE, "here", 0); }, ymsg::SVC_ISAWAY, 0,
		 {{10, "0"}, {19, "here"}, {47, "0"}}, 0},
		{"invisible", [&] { yahoo_set_away(id, YAHOO_STATUS_INVISIBLE, nullptr, 0); }, ymsg::SVC_ISAWAY, 12,
		 {{10, "12"}, {47, "0"}}, 12},
		{"utf-8 message", [&] { yahoo_send_im(id, nullptr, "bob", "hi \xc3\xbc", 1, 0); }, ymsg::SVC_MESSAGE, 0x5A55AA56,
		 {{1, kUser}, {5, "bob"}, {14, "hi \xc3\xbc"}, {97, "1"}, {63, ";0"}, {64, "0"}}, -2},
		{"plain message from an identity", [&] { yahoo_send_im(id, "t1e_alt", "bob", long_text.c_str(), 0, 0); },
		 ymsg::SVC_MESSAGE, 0x5A55AA56, {{1, "t1e_alt"}, {5, "bob"}, {14, long_text}, {63, ";0"}, {64, "0"}}, -2},
		{"typing on", [&] { yahoo_send_typing(id, nullptr, "bob", 1); }, ymsg::SVC_NOTIFY, 0x16,
		 {{49, "TYPING"}, {1, kUser}, {14, " "}, {13, "1"}, {5, "bob"}}, -2},
		{"typing off", [&] { yahoo_send_typing(id, nullptr, "bob", 0); }, ymsg::SVC_NOTIFY, 0x16,
		 {{49, "TYPING"}, {1, kUser}, {14, " "}, {13, "0"}, {5, "bob"}}, -2},
		{"add buddy", [&] { yahoo_add_buddy(id, "bob", "Friends", "hello"); }, ymsg::SVC_ADDBUDDY, 0,
		 {{1, kUser}, {7, "bob"}, {65, "Friends"}, {14, "hello"}}, -2},
		{"remove buddy", [&] { yahoo_remove_buddy(id, "bob", "Friends"); }, ymsg::SVC_REMBUDDY, 0,
		 {{1, kUser}, {7, "bob"}, {65, "Friends"}}, -2},
		{"reject", [&] { yahoo_reject_buddy(id, "bob", "no"); }, ymsg::SVC_REJECTCONTACT, 0,
		 {{1, kUser}, {7, "bob"}, {14, "no"}}, -2},
		{"keepalive", [&] { yahoo_keepalive(id); }, ymsg::SVC_KEEPALIVE, 0, {{0, kUser}}, -2},
		{"list", [&] { yahoo_get_list(id); }, ymsg::SVC_LIST, 0, {}, -2},
		{"refresh", [&] { yahoo_refresh(id); }, ymsg::SVC_USERSTAT, 0, {}, -2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		c.call();
		Packet p;
		ASSERT_TRUE(srv.next(p));
		EXPECT_EQ(p.service, c.service);
		EXPECT_EQ(p.status, c.status);
		EXPECT_EQ(p.session_id, kSid);
		EXPECT_EQ(fields(p), c.kv);
		if (c.state_after != -2) {
			EXPECT_EQ(yahoo_current_status(id), c.state_after);
		}
	}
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
	yahoo_send_im(id, nullptr, "bob", "after logoff", 0, 0);
	EXPECT_TRUE(srv.drain(0.1).empty());
}

TEST_F(Scripted, TooLongMessageIsRefusedAndNothingSent)
{
	int id = login();
	std::string huge(70000, 'a');
	yahoo_send_im(id, nullptr, "bob", huge.c_str(), 0, 0);
	auto errs = events(id, "error");
	ASSERT_EQ(errs.size(), 1u) << dump(id);
	EXPECT_NE(errs[0].args[0].find("too long"), std::string::npos) << errs[0].str();
	EXPECT_EQ(errs[0].args[1], "0") << "not fatal";
	yahoo_send_im(id, nullptr, "bob", "short", 0, 0);
	auto got = srv.drain(0.2);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].get(14), "short");
}

TEST_F(Scripted, CallsBeforeLoginAndOnUnknownIdsDoNothing)
{
	int id = open_session(kUser, kPass, srv.port());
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
	EXPECT_EQ(yahoo_read_ready(id + 1000, 3, nullptr), 0);
	EXPECT_EQ(yahoo_write_ready(id + 1000, 3, nullptr), 0);
	EXPECT_EQ(yahoo_current_status(id + 1000), YAHOO_STATUS_OFFLINE);
	yahoo_close(id + 1000);

	yahoo_login(id, 0);
	ASSERT_TRUE(srv.accept_client());
	calls(id); // connected, not logged in
	std::vector<uint16_t> services;
	for (const Packet &p : srv.drain(0.3))
		services.push_back(p.service);
	EXPECT_EQ(services, (std::vector<uint16_t>{ymsg::SVC_VERIFY, ymsg::SVC_AUTH}));
	EXPECT_EQ(yahoo_current_status(id), YAHOO_STATUS_OFFLINE);
}

// Every service the library reads, as the session reports it.
TEST_F(Scripted, DispatchOfReceivedPackets)
{
	int id = login();
	struct Case {
		const char *what;
		uint16_t service;
		uint32_t status;
		KV kv;
		std::vector<std::string> want;
	};
	const std::string me = kUser;
	const Case cases[] = {
		{"LOGON lists several buddies", ymsg::SVC_LOGON, 0,
		 {{0, me}, {1, me}, {8, "3"}, {7, "bob"}, {10, "0"}, {11, "1"}, {17, "0"}, {13, "1"},
		  {7, "carol"}, {10, "99"}, {19, "at the gym"}, {47, "1"}, {11, "2"}, {17, "0"}, {13, "1"},
		  {7, "dave"}, {10, "2"}, {47, "1"}, {137, "300"}, {60, "1"}, {13, "1"}},
		 {"status_changed(bob, 0, NULL, 0, 0, 0)", "status_changed(carol, 99, at the gym, 1, 0, 0)",
		  "status_changed(dave, 2, NULL, 1, 300, 1)"}},
		{"ISAWAY with a text", ymsg::SVC_ISAWAY, 99, {{7, "bob"}, {10, "99"}, {19, "brb \xc3\xbc"}, {47, "1"}},
		 {"status_changed(bob, 99, brb \xc3\xbc, 1, 0, 0)"}},
		{"ISBACK", ymsg::SVC_ISBACK, 0, {{7, "bob"}, {10, "0"}}, {"status_changed(bob, 0, NULL, 0, 0, 0)"}},
		{"LOGOFF of a buddy", ymsg::SVC_LOGOFF, 0, {{7, "bob"}, {10, "0"}, {13, "0"}},
		 {"status_changed(bob, 1515563606, NULL, 0, 0, 0)"}},
		{"live message", ymsg::SVC_MESSAGE, 1, {{5, me}, {4, "bob"}, {14, "hello"}, {97, "1"}, {63, ";0"}, {64, "0"}},
		 {"got_im(t1e, bob, hello, 0, 1, 1)"}},
		{"two offline messages", ymsg::SVC_MESSAGE, 5,
		 {{31, "6"}, {32, "6"}, {4, "bob"}, {5, me}, {14, "first"}, {15, "1700000000"}, {97, "0"},
		  {31, "6"}, {32, "6"}, {4, "carol"}, {5, me}, {14, "zweite \xc3\xbc"}, {15, "1700000100"}, {97, "1"}},
		 {"got_im(t1e, bob, first, 1700000000, 5, 0)", "got_im(t1e, carol, zweite \xc3\xbc, 1700000100, 5, 1)"}},
		{"message not sent", ymsg::SVC_MESSAGE, 2, {{5, "nobody"}, {14, "lost"}}, {"got_im(t1e, nobody, lost, 0, 2, 0)"}},
		{"message without a sender", ymsg::SVC_MESSAGE, 1, {{5, me}, {14, "anon"}}, {}},
		{"typing", ymsg::SVC_NOTIFY, 0x16, {{4, "bob"}, {5, me}, {49, "TYPING"}, {14, " "}, {13, "1"}},
		 {"typing_notify(t1e, bob, 1)"}},
		{"game", ymsg::SVC_NOTIFY, 0, {{4, "bob"}, {5, me}, {49, "GAME"}, {13, "1"}}, {"game_notify(t1e, bob, 1)"}},
		{"webcam invitation", ymsg::SVC_NOTIFY, 0, {{4, "bob"}, {5, me}, {49, "WEBCAMINVITE"}, {14, " "}, {13, "1"}},
		 {"webcam_invite(t1e, bob)"}},
		{"webcam invitation answer", ymsg::SVC_NOTIFY, 0, {{4, "bob"}, {5, me}, {49, "WEBCAMINVITEREPLY"}, {13, "1"}},
		 {"webcam_invite_reply(t1e, bob, 1)"}},
		{"someone added me", ymsg::SVC_NEWCONTACT, 3, {{1, me}, {3, "bob"}, {14, "add me"}, {15, "1700000000"}},
		 {"contact_added(t1e, bob, add me)"}},
		{"my add was rejected", ymsg::SVC_NEWCONTACT, 7, {{3, "bob"}, {14, "no way"}}, {"rejected(bob, no way)"}},
		{"REJECTCONTACT", ymsg::SVC_REJECTCONTACT, 0, {{7, "bob"}, {14, "bye"}}, {"rejected(bob, bye)"}},
		{"mail", ymsg::SVC_NEWMAIL, 0, {{9, "3"}, {42, "bob@example.com"}, {43, "Bob"}, {18, "Hi"}},
		 {"mail_notify(bob@example.com, Hi, 3)"}},
		{"mail count only", ymsg::SVC_NEWMAIL, 0, {{9, "1"}}, {"mail_notify(, , 1)"}},
		{"system message", ymsg::SVC_SYSMESSAGE, 0, {{14, "maintenance at 5"}, {15, "1700000000"}},
		 {"system_message(maintenance at 5)"}},
		{"buddy added", ymsg::SVC_ADDBUDDY, 0, {{1, me}, {7, "bob"}, {65, "Friends"}, {66, "0"}}, {}},
		{"buddy already listed", ymsg::SVC_ADDBUDDY, 0, {{1, me}, {7, "bob"}, {65, "Friends"}, {66, "2"}},
		 {"error(could not add bob to Friends: already in the list, 0, 0)"}},
		{"no such buddy", ymsg::SVC_ADDBUDDY, 0, {{1, me}, {7, "nosuch"}, {65, "Friends"}, {66, "3"}},
		 {"error(could not add nosuch to Friends: no such user, 0, 0)"}},
		{"buddy removed", ymsg::SVC_REMBUDDY, 0, {{1, me}, {7, "bob"}, {65, "Friends"}, {66, "0"}}, {}},
		{"keepalive answer", ymsg::SVC_KEEPALIVE, 0, {{1, me}}, {}},
		{"unknown service", 0x7777, 0, {{1, me}}, {}},
		{"game service", 0x2A, 0, {{1, me}}, {}},
		{"conference invitation", 0x18, 0,
		 {{1, me}, {50, "bob"}, {57, "room1"}, {58, "join us"}, {52, "carol"}, {52, "dave"}},
		 {"got_conf_invite(t1e, bob, room1, join us, carol+dave)"}},
		{"conference join", 0x19, 0, {{1, me}, {53, "carol"}, {57, "room1"}}, {"conf_userjoin(t1e, carol, room1)"}},
		{"conference decline", 0x1A, 0, {{1, me}, {54, "dave"}, {57, "room1"}, {14, "busy"}},
		 {"conf_userdecline(t1e, dave, room1, busy)"}},
		{"conference leave", 0x1B, 0, {{56, "carol"}, {57, "room1"}}, {"conf_userleave(t1e, carol, room1)"}},
		{"conference message", 0x1D, 0, {{1, me}, {3, "bob"}, {57, "room1"}, {14, "hi all"}, {97, "1"}},
		 {"conf_message(t1e, bob, room1, hi all, 1)"}},
		{"conference message without room", 0x1D, 0, {{1, me}, {3, "bob"}, {14, "hi all"}}, {}},
		{"own chat join", 0x98, 0,
		 {{1, me}, {104, "Linux:1"}, {105, "the topic"}, {109, "bob"}, {110, "30"}, {113, "0"}, {141, "B"}, {142, "Oslo"},
		  {109, me}, {110, "0"}, {113, "4"}},
		 {"chat_join(t1e, Linux:1, the topic, bob/30/0/B/Oslo+t1e/0/4//, fd)"}},
		{"someone joins the room", 0x98, 0, {{1, me}, {104, "Linux:1"}, {109, "carol"}, {110, "25"}},
		 {"chat_userjoin(t1e, Linux:1, carol/25/0//)"}},
		{"someone leaves the room", 0x9B, 0, {{104, "Linux:1"}, {109, "carol"}},
		 {"chat_userleave(t1e, Linux:1, carol)"}},
		{"room message", 0xA8, 0, {{1, me}, {104, "Linux:1"}, {109, "bob"}, {117, "hello room"}, {124, "2"}, {97, "0"}},
		 {"chat_message(t1e, bob, Linux:1, hello room, 2, 0)"}},
		{"chat logout", 0xA0, 0, {{1, me}}, {"chat_yahoologout(t1e)"}},
		{"chat error", 0x98, 0xFFFFFFFF, {{1, me}}, {"chat_yahooerror(t1e)"}},
		{"chat categories", 0x96, 0, {{14, "<cats/>"}}, {"chat_cat_xml(<cats/>)"}},
		{"file", 0x46, 0,
		 {{5, me}, {4, "bob"}, {20, "http://x/f"}, {38, "86400"}, {14, "a file"}, {27, "f.txt"}, {28, "1234"}},
		 {"got_file(t1e, bob, http://x/f, 86400, a file, f.txt, 1234)"}},
		{"file without url", 0x46, 0, {{5, me}, {4, "bob"}}, {}},
		{"webcam image", 0x50, 0, {{4, "bob"}, {29, "JPEG\x01\x02"}, {15, "42"}},
		 {"got_webcam_image(bob, JPEG\x01\x02, 6, 6, 42)"}},
		{"webcam viewer", 0x50, 1, {{4, "bob"}, {13, "1"}}, {"webcam_viewer(bob, 1)"}},
		{"webcam closed", 0x50, 2, {{4, "bob"}, {13, "2"}}, {"webcam_closed(bob, 2)"}},
		{"webcam data request", 0x50, 3, {{13, "1"}}, {"webcam_data_request(1)"}},
		{"buddy icon request", 0xBE, 0, {{5, me}, {4, "bob"}, {13, "1"}}, {"got_buddyicon_request(t1e, bob)"}},
		{"buddy icon", 0xBE, 0, {{5, me}, {4, "bob"}, {13, "2"}, {20, "http://x/i"}, {192, "77"}},
		 {"got_buddyicon(t1e, bob, http://x/i, 77)"}},
		{"buddy icon checksum", 0xBD, 0, {{4, "bob"}, {192, "78"}}, {"got_buddyicon_checksum(t1e, bob, 78)"}},
		{"own icon uploaded", 0xC2, 0, {{20, "http://x/me"}}, {"buddyicon_uploaded(http://x/me)"}},
		{"search result", 0xF0, 0, {{8, "2"}, {40, "0"}, {41, "2"}, {7, "bob"}, {7, "carol"}},
		 {"got_search_result(2, 0, 2, bob, carol)"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(answer_to(id, make_packet(c.service, c.status, c.kv, kSid)), c.want);
	}
	EXPECT_TRUE(has(0, "log(ymsg: service 0x7777 ignored\n)"));
	EXPECT_EQ(live_handlers(id).size(), 1u);
}

TEST_F(Scripted, RefusedLoginAnswers)
{
	struct Case {
		const char *what;
		KV extra;
		std::string challenge;
		const char *error_has;
	};
	const Case cases[] = {
		{"auth type 1", {{13, "1"}}, kChallenge, "unsupported authentication type 1"},
		{"auth type 2", {{13, "2"}}, kChallenge, "unsupported authentication type 2"},
		{"challenge too short", {}, "short", "challenge"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ScriptedServer s;
		int id = open_session(kUser, kPass, s.port());
		yahoo_login(id, 0);
		Packet p;
		ASSERT_TRUE(s.accept_client());
		ASSERT_TRUE(s.next(p));
		s.send(Packet(ymsg::SVC_VERIFY, 1));
		ASSERT_TRUE(s.next(p));
		KV kv{{1, kUser}, {94, c.challenge}};
		kv.insert(kv.end(), c.extra.begin(), c.extra.end());
		s.send(make_packet(ymsg::SVC_AUTH, 1, kv, kSid));
		ASSERT_TRUE(run_until([&] { return count(id, "login_response") > 0; })) << dump(id);
		run_for(0.1);
		auto evs = since(id, 1);
		ASSERT_EQ(evs.size(), 2u) << dump(id);
		auto err = events(id, "error");
		ASSERT_EQ(err.size(), 1u);
		EXPECT_NE(err[0].args[0].find(c.error_has), std::string::npos) << err[0].str();
		EXPECT_EQ(evs[1], "login_response(-1, NULL)");
		EXPECT_TRUE(live_handlers(id).empty());
		EXPECT_TRUE(s.drain(0.1).empty()) << "no AUTHRESP after a refusal";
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
		ASSERT_TRUE(s.serve_login(resp, kUser, kChallenge, kSid));
		s.send(make_packet(ymsg::SVC_AUTHRESP, 0xFFFFFFFF, {{66, c.code}, {20, "http://help.example/pw"}}, kSid));
		s.close_client();
		ASSERT_TRUE(run_until([&] { return count(id, "login_response") > 0; }));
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
	EXPECT_EQ(since(id, 1), (std::vector<std::string>{"login_response(-1, NULL)"}));
	EXPECT_TRUE(live_handlers(id).empty());
}

TEST_F(Scripted, MalformedInputIsOneFatalError)
{
	struct Case {
		const char *what;
		std::string bytes;
		const char *reason;
	};
	const Case cases[] = {
		{"bad magic", std::string("XMSG\0\x0a\0\0\0\0\0\x06\0\0\0\x01\0\0\0\0", 20), "magic"},
		{"odd field count", std::string("YMSG\0\x0a\0\0\0\x03\0\x06\0\0\0\x01\0\0\0\0" "1\xc0\x80", 23), "payload"},
		{"last field without separator", std::string("YMSG\0\x0a\0\0\0\x07\0\x06\0\0\0\x01\0\0\0\0" "1\xc0\x80" "ab\xc0", 27),
		 "payload"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ScriptedServer s;
		int id = login(s);
		size_t from = events(id).size();
		std::string bytes;
		ymsg::encode(make_packet(ymsg::SVC_MESSAGE, 1, {{5, kUser}, {4, "bob"}, {14, "before"}}, kSid), bytes);
		s.send_raw(bytes + c.bytes);
		ASSERT_TRUE(run_until([&] { return count(id, "error") > 0; })) << dump(id);
		// Further turns, and the program calling in again, report nothing more.
		run_for(0.1);
		for (int i = 0; i < 3; ++i) {
			EXPECT_EQ(yahoo_read_ready(id, 0, nullptr), 0);
			EXPECT_EQ(yahoo_write_ready(id, 0, nullptr), 0);
		}
		auto evs = since(id, from);
		ASSERT_EQ(evs.size(), 2u) << dump(id);
		EXPECT_EQ(evs[0], "got_im(t1e, bob, before, 0, 1, 0)");
		auto err = events(id, "error");
		ASSERT_EQ(err.size(), 1u);
		EXPECT_EQ(err[0].args[0].rfind("protocol error from 127.0.0.1:" + std::to_string(s.port()), 0), 0u)
			<< err[0].str();
		EXPECT_NE(err[0].args[0].find(c.reason), std::string::npos) << err[0].str();
		EXPECT_EQ(err[0].args[1], "1") << "fatal";
		EXPECT_TRUE(live_handlers(id).empty());
		ASSERT_FALSE(state().calls.empty());
		EXPECT_EQ(state().calls.back().rc, -1);
		EXPECT_EQ(state().calls.back().err, EPROTO);
		yahoo_close(id);
	}
}

// The program may end the session from inside any callback, as vornik does on a failed login.
TEST_F(Scripted, ClosingFromInsideACallbackStopsTheSession)
{
	struct Case {
		const char *what;
		const char *close_on; // the event kind whose callback closes the session
		std::vector<Packet> after_login;
		std::vector<std::string> want; // kinds reported, in order
	};
	const Case cases[] = {
		{"first of three offline messages", "got_im",
		 {make_packet(ymsg::SVC_MESSAGE, 5,
			      {{31, "6"}, {4, "bob"}, {14, "one"}, {15, "1"}, {31, "6"}, {4, "bob"}, {14, "two"}, {15, "2"},
			       {31, "6"}, {4, "bob"}, {14, "three"}, {15, "3"}},
			      kSid),
		  make_packet(ymsg::SVC_PING, 0, {}, kSid)},
		 {"got_im"}},
		{"duplicate login, logoff and close as vornik does", "login_response",
		 {make_packet(ymsg::SVC_LOGOFF, 0xFFFFFFFF, {}, kSid),
		  make_packet(ymsg::SVC_MESSAGE, 1, {{4, "bob"}, {14, "late"}}, kSid)},
		 {"login_response"}},
		{"a buddy list, then presence", "got_buddies",
		 {make_packet(ymsg::SVC_LIST, 0, {{87, "Friends:bob\n"}, {88, ""}, {59, "Y\tx"}}, kSid),
		  make_packet(ymsg::SVC_LOGON, 0, {{7, "bob"}, {10, "0"}}, kSid)},
		 {"got_buddies"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ScriptedServer s;
		int id = login(s);
		size_t from = events(id).size();
		state().on_event = [&](const Event &e) {
			if (e.id == id && e.kind == c.close_on) {
				yahoo_logoff(id);
				yahoo_close(id);
			}
		};
		std::string bytes;
		for (const Packet &p : c.after_login)
			ymsg::encode(p, bytes);
		s.send_raw(bytes); // one read sees them all
		run_for(0.2);
		state().on_event = nullptr;
		std::vector<std::string> kinds;
		auto all = events(id);
		for (size_t i = from; i < all.size(); ++i)
			kinds.push_back(all[i].kind);
		EXPECT_EQ(kinds, c.want) << dump(id);
		EXPECT_TRUE(live_handlers(id).empty());
		ASSERT_FALSE(state().calls.empty());
		EXPECT_GT(state().calls.back().rc, 0) << "nothing went wrong with the socket";
	}
}

TEST_F(Scripted, DuplicateLoginIsReportedOnce)
{
	int id = login();
	srv.send(make_packet(ymsg::SVC_LOGOFF, 0xFFFFFFFF, {}, kSid));
	srv.close_client();
	ASSERT_TRUE(run_until([&] { return count(id, "login_response") > 1; }));
	run_for(0.2);
	EXPECT_EQ(events(id, "login_response").back().str(), "login_response(99, NULL)");
	EXPECT_EQ(count(id, "login_response"), 2);
	EXPECT_EQ(count(id, "error"), 0) << dump(id);
	EXPECT_TRUE(live_handlers(id).empty());
	EXPECT_EQ(yahoo_current_status(id), YAHOO_STATUS_OFFLINE);
}

} // namespace
