// The library against a scripted server: packets ymsgd never sends, malformed input, and ends from callbacks.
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

// Every service the library reads, as the session reports it.
TEST_F(Scripted, DispatchOfReceivedPackets)
{
	// One session takes all the cases in turn, so a packet that ended it would also fail the cases
	// after it.
	int id = login();
	struct Case {
		const char *what;
		uint16_t service;
		uint32_t status;
		// Order matters here: a key that comes again, such as kBuddy, starts the next entry of a
		// list.
		KV kv;
		// The events the packet has to cause, in order. An empty list means that nothing is
		// reported for the session, as with a message without a sender or an unknown service.
		std::vector<std::string> want;
	};
	const std::string me = kUser;
	// The first case traced: three kBuddy fields give three status_changed events. dave has state
	// 2, away 1, 300 idle seconds and mobile 1, hence (dave, 2, NULL, 1, 300, 1); the text he
	// lacks is NULL, and the numbers bob lacks are 0. For a message that was not sent, its own
	// text "lost" is not given back: the event carries the kError text or an empty one. In the
	// chat join a missing alias or location leaves its place empty, as in t1e/0/4//.
	const Case cases[] = {
		{"LOGON lists several buddies", ymsg::SVC_LOGON, 0,
		 {{kAccount, me}, {kId, me}, {kCount, "3"}, {kBuddy, "bob"}, {kState, "0"}, {kBuddySession, "1"}, {kInChat, "0"}, {kFlag, "1"},
		  {kBuddy, "carol"}, {kState, "99"}, {kStatusText, "at the gym"}, {kAway, "1"}, {kBuddySession, "2"}, {kInChat, "0"}, {kFlag, "1"},
		  {kBuddy, "dave"}, {kState, "2"}, {kAway, "1"}, {kIdleSeconds, "300"}, {kMobile, "1"}, {kFlag, "1"}},
		 {"status_changed(bob, 0, NULL, 0, 0, 0)", "status_changed(carol, 99, at the gym, 1, 0, 0)",
		  "status_changed(dave, 2, NULL, 1, 300, 1)"}},
		{"ISAWAY with a text", ymsg::SVC_ISAWAY, 99, {{kBuddy, "bob"}, {kState, "99"}, {kStatusText, "brb \xc3\xbc"}, {kAway, "1"}},
		 {"status_changed(bob, 99, brb \xc3\xbc, 1, 0, 0)"}},
		{"ISBACK", ymsg::SVC_ISBACK, 0, {{kBuddy, "bob"}, {kState, "0"}}, {"status_changed(bob, 0, NULL, 0, 0, 0)"}},
		{"LOGOFF of a buddy", ymsg::SVC_LOGOFF, 0, {{kBuddy, "bob"}, {kState, "0"}, {kFlag, "0"}},
		 {"status_changed(bob, 1515563606, NULL, 0, 0, 0)"}},
		{"live message", ymsg::SVC_MESSAGE, 1, {{kRecipient, me}, {kSender, "bob"}, {kText, "hello"}, {kUtf8, "1"}, {kImvironment, ";0"}, {kImvironmentFlag, "0"}},
		 {"got_im(t1e, bob, hello, 0, 1, 1)"}},
		{"two offline messages", ymsg::SVC_MESSAGE, 5,
		 {{kOfflineTag, "6"}, {kOfflineTag2, "6"}, {kSender, "bob"}, {kRecipient, me}, {kText, "first"}, {kTime, "1700000000"}, {kUtf8, "0"},
		  {kOfflineTag, "6"}, {kOfflineTag2, "6"}, {kSender, "carol"}, {kRecipient, me}, {kText, "zweite \xc3\xbc"}, {kTime, "1700000100"}, {kUtf8, "1"}},
		 {"got_im(t1e, bob, first, 1700000000, 5, 0)", "got_im(t1e, carol, zweite \xc3\xbc, 1700000100, 5, 1)"}},
		{"message not sent", ymsg::SVC_MESSAGE, 2, {{kRecipient, "nobody"}, {kText, "lost"}}, {"got_im(t1e, nobody, , 0, 2, 0)"}},
		{"message not sent, and why", ymsg::SVC_MESSAGE, 2, {{kRecipient, "nobody"}, {kText, "lost"}, {kError, "No such account."}},
		 {"got_im(t1e, nobody, No such account., 0, 2, 0)"}},
		{"message without a sender", ymsg::SVC_MESSAGE, 1, {{kRecipient, me}, {kText, "anon"}}, {}},
		{"typing", ymsg::SVC_NOTIFY, 0x16, {{kSender, "bob"}, {kRecipient, me}, {kNotifyKind, "TYPING"}, {kText, " "}, {kFlag, "1"}},
		 {"typing_notify(t1e, bob, 1)"}},
		{"game", ymsg::SVC_NOTIFY, 0, {{kSender, "bob"}, {kRecipient, me}, {kNotifyKind, "GAME"}, {kFlag, "1"}}, {"game_notify(t1e, bob, 1)"}},
		{"webcam invitation", ymsg::SVC_NOTIFY, 0, {{kSender, "bob"}, {kRecipient, me}, {kNotifyKind, "WEBCAMINVITE"}, {kText, " "}, {kFlag, "1"}},
		 {"webcam_invite(t1e, bob)"}},
		{"webcam invitation answer", ymsg::SVC_NOTIFY, 0, {{kSender, "bob"}, {kRecipient, me}, {kNotifyKind, "WEBCAMINVITEREPLY"}, {kFlag, "1"}},
		 {"webcam_invite_reply(t1e, bob, 1)"}},
		{"someone added me", ymsg::SVC_NEWCONTACT, 3, {{kId, me}, {kWho, "bob"}, {kText, "add me"}, {kTime, "1700000000"}},
		 {"contact_added(t1e, bob, add me)"}},
		{"my add was rejected", ymsg::SVC_NEWCONTACT, 7, {{kWho, "bob"}, {kText, "no way"}}, {"rejected(bob, no way)"}},
		{"REJECTCONTACT", ymsg::SVC_REJECTCONTACT, 0, {{kBuddy, "bob"}, {kText, "bye"}}, {"rejected(bob, bye)"}},
		{"mail", ymsg::SVC_NEWMAIL, 0, {{kMailCount, "3"}, {kMailFrom, "bob@example.com"}, {kMailName, "Bob"}, {kSubject, "Hi"}},
		 {"mail_notify(bob@example.com, Hi, 3)"}},
		{"mail count only", ymsg::SVC_NEWMAIL, 0, {{kMailCount, "1"}}, {"mail_notify(, , 1)"}},
		{"system message", ymsg::SVC_SYSMESSAGE, 0, {{kText, "maintenance at 5"}, {kTime, "1700000000"}},
		 {"system_message(maintenance at 5)"}},
		{"buddy added", ymsg::SVC_ADDBUDDY, 0, {{kId, me}, {kBuddy, "bob"}, {kGroup, "Friends"}, {kCode, "0"}}, {}},
		{"buddy already listed", ymsg::SVC_ADDBUDDY, 0, {{kId, me}, {kBuddy, "bob"}, {kGroup, "Friends"}, {kCode, "2"}},
		 {"error(could not add bob to Friends: already in the list, 0, 0)"}},
		{"no such buddy", ymsg::SVC_ADDBUDDY, 0, {{kId, me}, {kBuddy, "nosuch"}, {kGroup, "Friends"}, {kCode, "3"}},
		 {"error(could not add nosuch to Friends: no such user, 0, 0)"}},
		{"buddy removed", ymsg::SVC_REMBUDDY, 0, {{kId, me}, {kBuddy, "bob"}, {kGroup, "Friends"}, {kCode, "0"}}, {}},
		{"keepalive answer", ymsg::SVC_KEEPALIVE, 0, {{kId, me}}, {}},
		{"unknown service", 0x7777, 0, {{kId, me}}, {}},
		{"game service", ymsg::SVC_GAMEMSG, 0, {{kId, me}}, {}},
		{"conference invitation", ymsg::SVC_CONFINVITE, 0,
		 {{kId, me}, {kConfHost, "bob"}, {kConfRoom, "room1"}, {kConfText, "join us"}, {kConfInvitee, "carol"}, {kConfInvitee, "dave"}},
		 {"got_conf_invite(t1e, bob, room1, join us, carol+dave)"}},
		{"conference join", ymsg::SVC_CONFLOGON, 0, {{kId, me}, {kConfMember, "carol"}, {kConfRoom, "room1"}}, {"conf_userjoin(t1e, carol, room1)"}},
		{"conference decline", ymsg::SVC_CONFDECLINE, 0, {{kId, me}, {kConfDecliner, "dave"}, {kConfRoom, "room1"}, {kText, "busy"}},
		 {"conf_userdecline(t1e, dave, room1, busy)"}},
		{"conference leave", ymsg::SVC_CONFLOGOFF, 0, {{kConfLeaver, "carol"}, {kConfRoom, "room1"}}, {"conf_userleave(t1e, carol, room1)"}},
		{"conference message", ymsg::SVC_CONFMSG, 0, {{kId, me}, {kWho, "bob"}, {kConfRoom, "room1"}, {kText, "hi all"}, {kUtf8, "1"}},
		 {"conf_message(t1e, bob, room1, hi all, 1)"}},
		{"conference message without room", ymsg::SVC_CONFMSG, 0, {{kId, me}, {kWho, "bob"}, {kText, "hi all"}}, {}},
		{"own chat join", ymsg::SVC_CHATJOIN, 0,
		 {{kId, me}, {kChatRoom, "Linux:1"}, {kChatTopic, "the topic"}, {kChatMember, "bob"}, {kChatAge, "30"}, {kChatAttribs, "0"}, {kChatAlias, "B"}, {kChatLocation, "Oslo"},
		  {kChatMember, me}, {kChatAge, "0"}, {kChatAttribs, "4"}},
		 {"chat_join(t1e, Linux:1, the topic, bob/30/0/B/Oslo+t1e/0/4//, fd)"}},
		{"someone joins the room", ymsg::SVC_CHATJOIN, 0, {{kId, me}, {kChatRoom, "Linux:1"}, {kChatMember, "carol"}, {kChatAge, "25"}},
		 {"chat_userjoin(t1e, Linux:1, carol/25/0//)"}},
		{"someone leaves the room", ymsg::SVC_CHATEXIT, 0, {{kChatRoom, "Linux:1"}, {kChatMember, "carol"}},
		 {"chat_userleave(t1e, Linux:1, carol)"}},
		{"room message", ymsg::SVC_COMMENT, 0, {{kId, me}, {kChatRoom, "Linux:1"}, {kChatMember, "bob"}, {kChatText, "hello room"}, {kChatMsgType, "2"}, {kUtf8, "0"}},
		 {"chat_message(t1e, bob, Linux:1, hello room, 2, 0)"}},
		{"chat logout", ymsg::SVC_CHATLOGOUT, 0, {{kId, me}}, {"chat_yahoologout(t1e)"}},
		{"chat error", ymsg::SVC_CHATJOIN, 0xFFFFFFFF, {{kId, me}}, {"chat_yahooerror(t1e)"}},
		{"chat categories", ymsg::SVC_CHATONLINE, 0, {{kText, "<cats/>"}}, {"chat_cat_xml(<cats/>)"}},
		{"file", ymsg::SVC_FILETRANSFER, 0,
		 {{kRecipient, me}, {kSender, "bob"}, {kUrl, "http://x/f"}, {kFileExpires, "86400"}, {kText, "a file"}, {kFileName, "f.txt"}, {kSize, "1234"}},
		 {"got_file(t1e, bob, http://x/f, 86400, a file, f.txt, 1234)"}},
		{"file without url", ymsg::SVC_FILETRANSFER, 0, {{kRecipient, me}, {kSender, "bob"}}, {}},
		{"webcam image", ymsg::SVC_WEBCAM, 0, {{kSender, "bob"}, {kImage, "JPEG\x01\x02"}, {kTime, "42"}},
		 {"got_webcam_image(bob, JPEG\x01\x02, 6, 6, 42)"}},
		{"webcam viewer", ymsg::SVC_WEBCAM, 1, {{kSender, "bob"}, {kFlag, "1"}}, {"webcam_viewer(bob, 1)"}},
		{"webcam closed", ymsg::SVC_WEBCAM, 2, {{kSender, "bob"}, {kFlag, "2"}}, {"webcam_closed(bob, 2)"}},
		{"webcam data request", ymsg::SVC_WEBCAM, 3, {{kFlag, "1"}}, {"webcam_data_request(1)"}},
		{"buddy icon request", ymsg::SVC_PICTURE, 0, {{kRecipient, me}, {kSender, "bob"}, {kFlag, "1"}}, {"got_buddyicon_request(t1e, bob)"}},
		{"buddy icon", ymsg::SVC_PICTURE, 0, {{kRecipient, me}, {kSender, "bob"}, {kFlag, "2"}, {kUrl, "http://x/i"}, {kIconChecksum, "77"}},
		 {"got_buddyicon(t1e, bob, http://x/i, 77)"}},
		{"buddy icon checksum", ymsg::SVC_PICTURE_CHECKSUM, 0, {{kSender, "bob"}, {kIconChecksum, "78"}}, {"got_buddyicon_checksum(t1e, bob, 78)"}},
		{"own icon uploaded", ymsg::SVC_PICTURE_UPLOAD, 0, {{kUrl, "http://x/me"}}, {"buddyicon_uploaded(http://x/me)"}},
		{"search result", ymsg::SVC_SEARCH, 0, {{kCount, "2"}, {kSearchStart, "0"}, {kSearchTotal, "2"}, {kBuddy, "bob"}, {kBuddy, "carol"}},
		 {"got_search_result(2, 0, 2, bob, carol)"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(answer_to(id, make_packet(c.service, c.status, c.kv, kSid)), c.want);
	}
	// A log line belongs to no session, so it is recorded under id 0 and is not in the list that
	// answer_to() returned for the unknown service.
	EXPECT_TRUE(has(0, "log(ymsg: service 0x7777 ignored\n)"));
	EXPECT_EQ(live_handlers(id).size(), 1u);
}

// A good message and then broken bytes arrive together. The message has to be reported, then one
// fatal error, and after that the session is dead: no handler, no further event, and calls into it
// give 0.
TEST_F(Scripted, MalformedInputIsOneFatalError)
{
	struct Case {
		const char *what;
		std::string bytes;
		const char *reason;
	};
	// The lengths are given because the bytes hold NULs. A header is 20 bytes, so the second case
	// has a payload of 3: key 1 with its separator and no value. The third has 27 in all, 7 of
	// them payload, and the seventh is the literal's own closing NUL: the last value ends in C0 00
	// where the separator is C0 80. The literals are split so that the 1 does not join the octal
	// escape before it, nor ab the hex one.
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
		ymsg::encode(make_packet(ymsg::SVC_MESSAGE, 1, {{kRecipient, kUser}, {kSender, "bob"}, {kText, "before"}}, kSid), bytes);
		// One send, so that the good packet and the bad bytes can come in a single read.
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
		// Only turn() adds to calls, so the direct calls above are not in it, and the last entry
		// is the read that met the bad bytes: -1 with EPROTO.
		EXPECT_EQ(state().calls.back().rc, -1);
		EXPECT_EQ(state().calls.back().err, EPROTO);
		yahoo_close(id);
	}
}

// The program may end the session from inside any callback, as vornik does on a failed login.
TEST_F(Scripted, ClosingFromInsideACallbackStopsTheSession)
{
	// Here the session goes away while the library is still working through what it has read.
	// Nothing that comes later in the same bytes may be reported, not even the rest of the packet
	// at hand.
	struct Case {
		const char *what;
		const char *close_on; // the event kind whose callback closes the session
		std::vector<Packet> after_login;
		std::vector<std::string> want; // kinds reported, in order
	};
	// In the first case one packet holds three messages and the close comes with the first, so
	// "two", "three" and the ping are dropped. In the second a LOGOFF with status 0xFFFFFFFF makes
	// the library report a login_response, and the message behind it is dropped. In the third it
	// is bob's presence, sent after the list, that must not appear.
	const Case cases[] = {
		{"first of three offline messages", "got_im",
		 {make_packet(ymsg::SVC_MESSAGE, 5,
			      {{kOfflineTag, "6"}, {kSender, "bob"}, {kText, "one"}, {kTime, "1"}, {kOfflineTag, "6"}, {kSender, "bob"}, {kText, "two"}, {kTime, "2"},
			       {kOfflineTag, "6"}, {kSender, "bob"}, {kText, "three"}, {kTime, "3"}},
			      kSid),
		  make_packet(ymsg::SVC_PING, 0, {}, kSid)},
		 {"got_im"}},
		{"duplicate login, logoff and close as vornik does", "login_response",
		 {make_packet(ymsg::SVC_LOGOFF, 0xFFFFFFFF, {}, kSid),
		  make_packet(ymsg::SVC_MESSAGE, 1, {{kSender, "bob"}, {kText, "late"}}, kSid)},
		 {"login_response"}},
		{"a buddy list, then presence", "got_buddies",
		 {make_packet(ymsg::SVC_LIST, 0, {{kBuddyList, "Friends:bob\n"}, {kIgnoreList, ""}, {kCookie, "Y\tx"}}, kSid),
		  make_packet(ymsg::SVC_LOGON, 0, {{kBuddy, "bob"}, {kState, "0"}}, kSid)},
		 {"got_buddies"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		ScriptedServer s;
		int id = login(s);
		size_t from = events(id).size();
		// Set after login(), so that the login's own login_response does not close the session in
		// the second case. The lambda holds id and c by reference and is taken out again before
		// they go out of scope.
		state().on_event = [&](const Event &e) {
			if (e.id == id && e.kind == c.close_on) {
				yahoo_logoff(id);
				yahoo_close(id);
			}
		};
		// encode() appends to its output, so the packets end up one behind the other in bytes.
		std::string bytes;
		for (const Packet &p : c.after_login)
			ymsg::encode(p, bytes);
		s.send_raw(bytes); // one read sees them all
		// When things go right there is no last event to wait for, so the loop runs for a fixed
		// time in which a late report would show.
		run_for(0.2);
		state().on_event = nullptr;
		std::vector<std::string> kinds;
		auto all = events(id);
		for (size_t i = from; i < all.size(); ++i)
			kinds.push_back(all[i].kind);
		EXPECT_EQ(kinds, c.want) << dump(id);
		EXPECT_TRUE(live_handlers(id).empty());
		ASSERT_FALSE(state().calls.empty());
		// This is what yahoo_read_ready() returned after the close inside it: a session ended by
		// the program is no failure, so the result is positive and not the -1 of a protocol error.
		EXPECT_GT(state().calls.back().rc, 0) << "nothing went wrong with the socket";
	}
}

// A server killed before it deleted what it had handed hands it again at the next login: a new session of the
// same account, on the same server, drops a stored message with an id it was handed already.
TEST_F(Scripted, AStoredMessageHandedAgainIsReportedOnce)
{
	// Fields of one stored message. id becomes kStoredId and tag kLiveId; for a null pointer the
	// field is left out, which is how the case without ids is built.
	auto stored = [](const std::string &from, const std::string &text, const std::string &time, const char *id,
			 const char *tag = nullptr) {
		KV kv{{kOfflineTag, "6"}, {kOfflineTag2, "6"}, {kSender, from}, {kRecipient, kUser}, {kText, text},
		      {kTime, time}, {kUtf8, "1"}};
		if (id)
			kv.emplace_back(kStoredId, id);
		if (tag)
			kv.emplace_back(kLiveId, tag);
		return kv;
	};
	// As a node delivers one from another node.
	auto live = [](const std::string &from, const std::string &text, const char *tag) {
		// No recipient, time or kUtf8 field is sent, so such a message is reported as got_im(t1e,
		// bob, hi, 0, 1, 0).
		return make_packet(ymsg::SVC_MESSAGE, 1, {{kSender, from}, {kText, text}, {kLiveId, tag}}, kSid);
	};
	auto batch = [](std::initializer_list<KV> messages) {
		// The messages share one packet, one after the other, each opening with kOfflineTag. An
		// empty batch is a packet without fields and reports no message.
		KV all;
		for (const KV &m : messages)
			all.insert(all.end(), m.begin(), m.end());
		return make_packet(ymsg::SVC_MESSAGE, 5, all, kSid);
	};
	struct Case {
		const char *what;
		Packet first, again; // on the first session, then on the next
		// The got_im events of both sessions, put together in order, so a message dropped in the
		// second session leaves no second line.
		std::vector<std::string> want;
	};
	// A stored message is a copy when its id, sender, text and time all agree with one handed
	// before: id 7 with time 100 and then 200 is reported twice. kLiveId is the other way: tag
	// n/1/0 with the same sender and text is a copy even if the store ids are 7 and 9, or if one
	// came live and the other stored. The two kinds of id are kept apart, so store id 7 does not
	// match tag 7. kStoredId in a live message does not count.
	const Case cases[] = {
		{"the same message and id", batch({stored("bob", "copy", "100", "7")}), batch({stored("bob", "copy", "100", "7")}),
		 {"got_im(t1e, bob, copy, 100, 5, 1)"}},
		{"a copy among new ones", batch({stored("bob", "old", "100", "7")}),
		 batch({stored("bob", "old", "100", "7"), stored("bob", "new", "101", "8"), stored("carol", "old", "102", "9")}),
		 {"got_im(t1e, bob, old, 100, 5, 1)", "got_im(t1e, bob, new, 101, 5, 1)", "got_im(t1e, carol, old, 102, 5, 1)"}},
		{"twice in one batch", batch({stored("bob", "twice", "100", "7"), stored("bob", "twice", "100", "7")}), batch({}),
		 {"got_im(t1e, bob, twice, 100, 5, 1)"}},
		{"an id given again to another text", batch({stored("bob", "one text", "100", "7")}),
		 batch({stored("bob", "another text", "100", "7")}),
		 {"got_im(t1e, bob, one text, 100, 5, 1)", "got_im(t1e, bob, another text, 100, 5, 1)"}},
		{"... to another time", batch({stored("bob", "at two times", "100", "7")}),
		 batch({stored("bob", "at two times", "200", "7")}),
		 {"got_im(t1e, bob, at two times, 100, 5, 1)", "got_im(t1e, bob, at two times, 200, 5, 1)"}},
		{"... to another sender", batch({stored("bob", "from two", "100", "7")}),
		 batch({stored("carol", "from two", "100", "7")}),
		 {"got_im(t1e, bob, from two, 100, 5, 1)", "got_im(t1e, carol, from two, 100, 5, 1)"}},
		{"without ids, as before", batch({stored("bob", "untagged", "100", nullptr)}),
		 batch({stored("bob", "untagged", "100", nullptr)}),
		 {"got_im(t1e, bob, untagged, 100, 5, 1)", "got_im(t1e, bob, untagged, 100, 5, 1)"}},
		{"the same id of a live message", make_packet(ymsg::SVC_MESSAGE, 1, {{kSender, "bob"}, {kText, "live"}, {kStoredId, "7"}}, kSid),
		 make_packet(ymsg::SVC_MESSAGE, 1, {{kSender, "bob"}, {kText, "live"}, {kStoredId, "7"}}, kSid),
		 {"got_im(t1e, bob, live, 0, 1, 0)", "got_im(t1e, bob, live, 0, 1, 0)"}},
		// The node that delivered it died before telling the sender's node, which stored it.
		{"a live message stored after it came", live("bob", "hi", "n/1/0"), batch({stored("bob", "hi", "100", "7", "n/1/0")}),
		 {"got_im(t1e, bob, hi, 0, 1, 0)"}},
		{"... and handed live again", live("bob", "hi", "n/1/0"), live("bob", "hi", "n/1/0"),
		 {"got_im(t1e, bob, hi, 0, 1, 0)"}},
		{"... stored by both nodes", batch({stored("bob", "hi", "100", "7", "n/1/0")}),
		 batch({stored("bob", "hi", "100", "9", "n/1/0")}), {"got_im(t1e, bob, hi, 100, 5, 1)"}},
		{"a tag with another text or sender is another message", live("bob", "hi", "n/1/0"),
		 batch({stored("bob", "other", "100", "7", "n/1/0"), stored("carol", "hi", "100", "8", "n/1/0")}),
		 {"got_im(t1e, bob, hi, 0, 1, 0)", "got_im(t1e, bob, other, 100, 5, 1)", "got_im(t1e, carol, hi, 100, 5, 1)"}},
		{"a tag is no store id", batch({stored("bob", "hi", "100", "7")}), batch({stored("bob", "hi", "100", "8", "7")}),
		 {"got_im(t1e, bob, hi, 100, 5, 1)", "got_im(t1e, bob, hi, 100, 5, 1)"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Several cases use the same values, such as bob, "hi", 100 and id 7, so each gets its own
		// server: what one case left behind must not hide a message of the next.
		ScriptedServer s;
		std::vector<std::string> got;
		for (const Packet *p : {&c.first, &c.again}) {
			int id = login(s);
			s.send(*p);
			// The ping follows the messages on the same connection, so once got_ping is in, the
			// messages before it have been either reported or dropped. No fixed wait is needed.
			s.send(make_packet(ymsg::SVC_PING, 0, {}, kSid));
			EXPECT_TRUE(run_until([&] { return count(id, "got_ping") > 0; })) << dump(id);
			for (const Event &e : events(id, "got_im"))
				got.push_back(e.str());
			// As vornik does when the connection is lost: the session closed, a new one made.
			yahoo_close(id);
			s.close_client();
		}
		EXPECT_EQ(got, c.want);
	}
}

// The LOGOFF packet and the end of the connection come right after each other, and both could be
// taken as the end of the session. Only the first may be reported: a login_response with 99, and
// no error for the closed socket.
TEST_F(Scripted, DuplicateLoginIsReportedOnce)
{
	int id = login();
	srv.send(make_packet(ymsg::SVC_LOGOFF, 0xFFFFFFFF, {}, kSid));
	srv.close_client();
	// The login itself has made one login_response, so the second is the one to wait for.
	ASSERT_TRUE(run_until([&] { return count(id, "login_response") > 1; }));
	// Time for the closed connection to be noticed; a third login_response or an error would come
	// in here.
	run_for(0.2);
	EXPECT_EQ(events(id, "login_response").back().str(), "login_response(99, NULL)");
	EXPECT_EQ(count(id, "login_response"), 2);
	EXPECT_EQ(count(id, "error"), 0) << dump(id);
	EXPECT_TRUE(live_handlers(id).empty());
	EXPECT_EQ(yahoo_current_status(id), YAHOO_STATUS_OFFLINE);
}

} // namespace
