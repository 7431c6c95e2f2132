// The library against a real ymsgd: login, lists, presence, messages, buddies, a dead server.
#include <ctime>
#include <unistd.h>

#include "harness.h"
#include "session.h"

namespace {

using namespace harness;
using namespace ymsg::keys;
using ymsg::Packet;

// Exercises the client library through its public calls against a running server, with each test
// making accounts first, logging sessions in by id and then checking the callbacks recorded for
// those ids. An expected callback is written as one string, such as "got_im(bob, alice, hi, 0, 1,
// 0)", and compared whole with the recorded event. Positive checks wait until the event turns up.
// Checks that something did not happen first let some time run or wait for a later answer, since
// an event still on its way would otherwise go unnoticed. Admin changes such as buddies and locks
// are made before the logins that depend on them.
constexpr int kOffline = YAHOO_STATUS_OFFLINE;

// Builds the expected presence report: online("alice") gives "status_changed(alice, 0, NULL, 0, 0,
// 0)". The text NULL stands for a report without a message, as after yahoo_set_away with a null
// text.
std::string online(const char *who, int state = 0, const char *msg = "NULL", int away = 0)
{
	return "status_changed(" + std::string(who) + ", " + std::to_string(state) + ", " + msg + ", " +
	       std::to_string(away) + ", 0, 0)";
}

// Waits until the session has reported str once more than `before` times.
bool wait_for(int id, const std::string &str, int before = 0, double seconds = 5.0)
{
	// Recounts the whole event list on each poll, so an event that came before the call counts
	// too. With the default before = 0 an earlier report satisfies the wait at once; to wait for a
	// repeat, pass the count taken before acting.
	auto times = [&] {
		int n = 0;
		for (const Event &e : events(id))
			n += e.str() == str;
		return n;
	};
	return run_until([&] { return times() > before; }, seconds);
}

// Matches the full text with its arguments, whereas count() in these tests goes by the callback's
// name alone.
int times(int id, const std::string &str)
{
	int n = 0;
	for (const Event &e : events(id))
		n += e.str() == str;
	return n;
}

// The last buddy list a session got, as its items.
std::vector<std::string> last_list(int id)
{
	// Empty both when no list has come and when the list that came has no buddies; fresh_list
	// tells the two apart by counting callbacks.
	auto l = events(id, "got_buddies");
	return l.empty() ? std::vector<std::string>{} : l.back().args;
}

// Asks for the list and waits for it.
std::vector<std::string> fresh_list(int id)
{
	// Counted before asking, so that the list from login is not taken for the answer.
	int before = count(id, "got_buddies");
	yahoo_get_list(id);
	// EXPECT and not ASSERT, because an ASSERT cannot return from a function with a result. After
	// a timeout the caller gets the previous list and the test is already marked as failed.
	EXPECT_TRUE(run_until([&] { return count(id, "got_buddies") > before; })) << "no list answer\n" << dump(id);
	return last_list(id);
}

// Sends a PING through the session and waits for the answer: everything sent before was handled.
void round_trip(int id)
{
	// The answer is recognised by the count going up, since a got_ping from login may already be
	// recorded. A failed ASSERT leaves only this helper; the calling test runs on.
	int before = count(id, "got_ping");
	std::shared_ptr<ymsg::Session> s = ymsg::find_session(id);
	ASSERT_TRUE(s);
	ASSERT_TRUE(s->send_packet(Packet(ymsg::SVC_PING, 0)));
	ASSERT_TRUE(run_until([&] { return count(id, "got_ping") > before; })) << dump(id);
}

using Server = ServerTest;

TEST_F(Server, LoginResults)
{
	accounts({"alice", "mallory"});
	// Mallory's case uses the right password, so the lock alone decides its result.
	server.lock("mallory");
	struct Case {
		const char *what;
		const char *user;
		std::string password;
		int code;
	};
	const Case cases[] = {
		{"ok", "alice", kPassword, YAHOO_LOGIN_OK},
		{"ok in other letter case", "ALICE", kPassword, YAHOO_LOGIN_OK},
		{"unknown id", "nosuchuser", kPassword, YAHOO_LOGIN_UNAME},
		{"wrong password", "alice", "wrong password", YAHOO_LOGIN_PASSWD},
		{"locked", "mallory", kPassword, YAHOO_LOGIN_LOCK},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		int id = login(c.user, c.password);
		auto res = events(id, "login_response");
		// Exactly one report per attempt, whether it succeeds or fails. ASSERT protects the res[0]
		// below.
		ASSERT_EQ(res.size(), 1u) << dump(id);
		EXPECT_EQ(res[0].args[0], std::to_string(c.code));
		if (c.code == YAHOO_LOGIN_OK) {
			// Logged in before the list and presence arrive; then the server's PING.
			EXPECT_TRUE(run_until([&] { return count(id, "got_ping") > 0; })) << dump(id);
			// The order is checked by position: the login report is event 1 and the buddy list
			// event 2, so a list delivered ahead of the login result fails here.
			auto all = events(id);
			ASSERT_GE(all.size(), 3u);
			EXPECT_EQ(all[1].str(), "login_response(0, NULL)");
			EXPECT_EQ(all[2].kind, "got_buddies");
			EXPECT_EQ(yahoo_current_status(id), YAHOO_STATUS_AVAILABLE);
			auto live = live_handlers(id);
			ASSERT_EQ(live.size(), 1u) << "only the read handler while nothing is queued";
			EXPECT_EQ(live[0].cond, YAHOO_INPUT_READ);
		} else {
			// The server closes; that close is no second report.
			EXPECT_TRUE(run_until([&] { return live_handlers(id).empty(); })) << dump(id);
			// Leaves time for a late second report before the counts are checked.
			run_for(0.1);
			EXPECT_EQ(count(id, "login_response"), 1) << dump(id);
			// A refused login is told through login_response alone and not also as a connection
			// error.
			EXPECT_EQ(count(id, "error"), 0) << dump(id);
			EXPECT_EQ(yahoo_current_status(id), YAHOO_STATUS_OFFLINE);
		}
		// Ends this case's session before the next one starts. The first two cases use the same
		// account, and a session left open would be thrown out by the next login.
		yahoo_close(id);
	}
}

TEST_F(Server, DuplicateLoginEndsTheOlderSession)
{
	accounts({"alice", "bob"});
	server.buddy_add("bob", "Friends", {"alice"});
	int first = login_ok("alice");
	int bob = login_ok("bob");
	// Bob must have seen alice online before she logs in again, otherwise the later check for a
	// missing offline report would prove little.
	ASSERT_TRUE(wait_for(bob, online("alice"))) << dump(bob);
	int second = login_ok("alice");
	ASSERT_TRUE(wait_for(first, "login_response(99, NULL)")) << dump(first);
	run_for(0.3);
	// Two in all: code 0 from the login itself and 99 when the newer session took over.
	EXPECT_EQ(count(first, "login_response"), 2) << dump(first);
	EXPECT_EQ(count(first, "error"), 0) << dump(first);
	EXPECT_TRUE(live_handlers(first).empty());
	EXPECT_EQ(yahoo_current_status(first), YAHOO_STATUS_OFFLINE);
	EXPECT_EQ(times(bob, online("alice", kOffline)), 0) << "no presence churn\n" << dump(bob);

	// Shows where the account's messages go now: the new session gets this one and the old one
	// stays silent.
	yahoo_send_im(bob, nullptr, "alice", "to the new one", 0, 0);
	ASSERT_TRUE(run_until([&] { return count(second, "got_im") > 0; })) << dump(second);
	EXPECT_EQ(count(first, "got_im"), 0);
}

TEST_F(Server, LongBuddyListArrivesWholeAndInOrder)
{
	accounts({"alice", "carol"});
	std::vector<std::string> many;
	for (int i = 0; i < 4000; ++i) {
		char name[40];
		// Each name has 27 characters, 28 with a separator, so 4000 of them make 112000 bytes. The
		// zero-padded number makes each name unique and a misplaced one easy to spot.
		std::snprintf(name, sizeof name, "buddy_with_a_long_name_%04d", i);
		many.push_back(name);
	}
	server.buddy_add("alice", "Friends", many); // about 112 KB of list text: several LIST packets
	// many[1] is now in two groups and must be listed under both, so entries may not be merged by
	// buddy name.
	server.buddy_add("alice", "Work", {"carol", many[1]});
	server.buddy_add("alice", "(No Group)", {"zed"});
	int id = login_ok("alice");
	ASSERT_TRUE(run_until([&] { return count(id, "got_identities") > 0; })) << dump(id);
	// Time for a second got_buddies to show up, in case the parts of the list were reported
	// separately.
	run_for(0.2);
	ASSERT_EQ(count(id, "got_buddies"), 1) << "one list, not one per packet";
	// The expected result has 4000 + 2 + 1 = 4003 entries, in the order in which groups and
	// buddies were added.
	std::vector<std::string> want;
	for (const std::string &b : many)
		want.push_back("Friends/" + b);
	want.push_back("Work/carol");
	want.push_back("Work/" + many[1]);
	want.push_back("(No Group)/zed");
	auto got = last_list(id);
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < want.size(); ++i)
		ASSERT_EQ(got[i], want[i]) << "at " << i;
	EXPECT_TRUE(has(id, "got_identities(alice)")) << dump(id);
	EXPECT_EQ(count(id, "got_cookies"), 1);
}

TEST_F(Server, PresenceInAllFourServices)
{
	accounts({"alice", "bob", "carol"});
	server.buddy_add("bob", "Friends", {"alice", "carol"});
	// Carol and alice log in before bob, so that both are already online when his session starts.
	int carol = login_ok("carol");
	int alice = login_ok("alice");
	int bob = login_ok("bob");
	// Both online buddies come in bob's first LOGON, one report each.
	ASSERT_TRUE(wait_for(bob, online("carol"))) << dump(bob);
	ASSERT_TRUE(wait_for(bob, online("alice"))) << dump(bob);
	(void)carol;

	struct Step {
		const char *what;
		std::function<void()> act;
		std::string bob_sees;
		int alice_state;
	};
	// The steps run in order on the same sessions and each starts from the state the last one
	// left: "visible again" needs the "invisible" before it. Going invisible looks like going
	// offline to bob, while alice's own status reads 12.
	const Step steps[] = {
		{"custom text", [&] { yahoo_set_away(alice, YAHOO_STATUS_CUSTOM, "in a meeting \xc3\xa9", 1); },
		 online("alice", 99, "in a meeting \xc3\xa9", 1), 99},
		{"busy", [&] { yahoo_set_away(alice, YAHOO_STATUS_BUSY, nullptr, 1); }, online("alice", 2, "NULL", 1), 2},
		{"back", [&] { yahoo_set_away(alice, YAHOO_STATUS_AVAILABLE, nullptr, 0); }, online("alice"), 0},
		{"invisible", [&] { yahoo_set_away(alice, YAHOO_STATUS_INVISIBLE, nullptr, 0); }, online("alice", kOffline), 12},
		{"visible again", [&] { yahoo_set_away(alice, YAHOO_STATUS_AVAILABLE, nullptr, 0); }, online("alice"), 0},
		{"refresh", [&] { yahoo_refresh(bob); }, online("carol"), 0},
		{"logoff", [&] { yahoo_logoff(alice); }, online("alice", kOffline), kOffline},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		// Several steps expect the same string, for example "back" and "visible again", so each
		// must add one report to those already there.
		int before = times(bob, s.bob_sees);
		s.act();
		EXPECT_TRUE(wait_for(bob, s.bob_sees, before)) << dump(bob);
		// In the refresh step bob asks and only carol's report is awaited; alice's own status has
		// to stay 0.
		EXPECT_EQ(yahoo_current_status(alice), s.alice_state);
	}
}

TEST_F(Server, InvisibleLoginShowsNothingButGetsMessages)
{
	accounts({"alice", "bob"});
	server.buddy_add("bob", "Friends", {"alice"});
	int bob = login_ok("bob");
	int alice = login_ok("alice", YAHOO_STATUS_INVISIBLE);
	EXPECT_EQ(yahoo_current_status(alice), YAHOO_STATUS_INVISIBLE);
	yahoo_send_im(bob, nullptr, "alice", "are you there?", 0, 0);
	// The message reaches alice although bob cannot see her. It comes as a live one, with 1 in the
	// fifth place where a stored message has 5.
	ASSERT_TRUE(wait_for(alice, "got_im(alice, bob, are you there?, 0, 1, 0)")) << dump(alice);
	// Not even an offline report is allowed. The check comes after the message got through, so
	// alice's login has been handled by then.
	EXPECT_EQ(count(bob, "status_changed"), 0) << dump(bob);
}

TEST_F(Server, LiveMessagesBothWays)
{
	accounts({"alice", "bob"});
	int alice = login_ok("alice");
	int bob = login_ok("bob");
	struct Case {
		const char *what;
		int from;
		const char *to;
		int to_id;
		std::string text;
		int utf8;
		const char *me;
		const char *sender;
	};
	// The "e" after \x9f is a separate literal because a hex escape takes in every hex digit that
	// follows, and "e" is one. In the last case the message goes to "ALICE" but is reported under
	// the account's own spelling, "alice".
	const Case cases[] = {
		{"utf-8", alice, "bob", bob, "Gr\xc3\xbc\xc3\x9f" "e, \xe4\xb8\x96\xe7\x95\x8c \xe2\x82\xac", 1, "bob", "alice"},
		{"plain, the other way", bob, "alice", alice, "plain <b>text</b> & more", 0, "alice", "bob"},
		{"long", alice, "bob", bob, std::string(4000, 'z'), 1, "bob", "alice"},
		{"recipient id in other letter case", bob, "ALICE", alice, "case", 0, "alice", "bob"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The last argument is the utf8 flag, which must arrive as it was sent.
		std::string want = "got_im(" + std::string(c.me) + ", " + c.sender + ", " + c.text + ", 0, 1, " +
				   std::to_string(c.utf8) + ")";
		yahoo_send_im(c.from, nullptr, c.to, c.text.c_str(), c.utf8, 0);
		EXPECT_TRUE(wait_for(c.to_id, want)) << dump(c.to_id);
	}
	// The failure comes back to the sender as a message that seems to be from the unknown id, with
	// 2 in the fifth place, and not through the error callback.
	yahoo_send_im(alice, nullptr, "nosuchuser", "into the void", 0, 0);
	EXPECT_TRUE(wait_for(alice, "got_im(alice, nosuchuser, No such account., 0, 2, 0)")) << dump(alice);
}

TEST_F(Server, TypingRelay)
{
	accounts({"alice", "bob"});
	int alice = login_ok("alice");
	int bob = login_ok("bob");
	// The two reports differ in their last argument, so the 0 cannot be satisfied by the 1 that
	// came before.
	for (int typ : {1, 0}) {
		SCOPED_TRACE(typ);
		yahoo_send_typing(alice, nullptr, "bob", typ);
		EXPECT_TRUE(wait_for(bob, "typing_notify(bob, alice, " + std::to_string(typ) + ")")) << dump(bob);
	}
}

TEST_F(Server, ForgedSenderArrivesStampedWithTheRealOne)
{
	accounts({"alice", "bob", "carol"});
	server.buddy_add("bob", "Friends", {"alice", "carol"});
	int alice = login_ok("alice");
	int bob = login_ok("bob");
	ASSERT_TRUE(wait_for(bob, online("alice"))) << dump(bob);
	// The session object lets the test send packets of its own making, past the yahoo_ functions
	// and whatever they do with the sender.
	std::shared_ptr<ymsg::Session> s = ymsg::find_session(alice);
	ASSERT_TRUE(s);
	struct Case {
		const char *what;
		std::function<void()> send;
		std::string bob_sees;
	};
	// Two cases go through the public calls with "carol" as the sender and two are raw packets
	// that carry her name in their fields. Bob must see alice in all four.
	const Case cases[] = {
		{"from argument of yahoo_send_im", [&] { yahoo_send_im(alice, "carol", "bob", "who am i", 0, 0); },
		 "got_im(bob, alice, who am i, 0, 1, 0)"},
		{"raw message claiming keys 1 and 4",
		 [&] {
			 s->send_packet(make_packet(ymsg::SVC_MESSAGE, ymsg::kStatusMessageOut,
						    {{kId, "carol"}, {kSender, "carol"}, {kRecipient, "bob"}, {kText, "raw"}, {kImvironment, ";0"}, {kImvironmentFlag, "0"}}));
		 },
		 "got_im(bob, alice, raw, 0, 1, 0)"},
		{"typing", [&] { yahoo_send_typing(alice, "carol", "bob", 1); }, "typing_notify(bob, alice, 1)"},
		{"raw away claiming key 7",
		 [&] {
			 s->send_packet(make_packet(ymsg::SVC_ISAWAY, 99, {{kBuddy, "carol"}, {kState, "99"}, {kStatusText, "forged"}, {kAway, "1"}}));
		 },
		 online("alice", 99, "forged", 1)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		c.send();
		EXPECT_TRUE(wait_for(bob, c.bob_sees)) << dump(bob);
	}
	// Looks through all that bob received. His buddy list does not trip this, because its item
	// reads "Friends/carol" and the comparison is with the bare name.
	for (const Event &e : events(bob))
		for (const std::string &a : e.args)
			EXPECT_NE(a, "carol") << "carol was never online: " << e.str();
}

TEST_F(Server, OfflineMessagesSurviveARestart)
{
	accounts({"alice", "bob"});
	int alice = login_ok("alice");
	long t0 = static_cast<long>(std::time(nullptr));
	yahoo_send_im(alice, nullptr, "bob", "first, while you were out", 0, 0);
	yahoo_send_im(alice, nullptr, "bob", "zweite Nachricht \xc3\xa4\xc3\xb6\xc3\xbc", 1, 0);
	// The PING answer shows that both messages were handled before the time is read and the
	// session ends.
	round_trip(alice);
	// Upper limit for the time stamps. Times are whole seconds: if this is 1000, delivery after
	// the 2.1 s pause is at 1002 or later, so a delivery time would fail the check below.
	long stored = static_cast<long>(std::time(nullptr));
	yahoo_logoff(alice);
	yahoo_close(alice);
	run_for(2.1); // delivery comes seconds later than storage: tm must say when it was stored

	// The messages have to come from the database, since the process that accepted them is gone by
	// the time bob logs in.
	server.stop(SIGTERM);
	server.start();
	int bob = login("bob");
	ASSERT_TRUE(run_until([&] { return count(bob, "got_im") >= 2; })) << dump(bob);
	run_for(0.2);
	auto all = events(bob);
	// The login result comes before the stored messages, even though they were waiting.
	EXPECT_EQ(all[1].str(), "login_response(0, NULL)");
	auto ims = events(bob, "got_im");
	ASSERT_EQ(ims.size(), 2u) << dump(bob);
	const char *texts[] = {"first, while you were out", "zweite Nachricht \xc3\xa4\xc3\xb6\xc3\xbc"};
	for (size_t i = 0; i < 2; ++i) {
		SCOPED_TRACE(i);
		const Event &e = ims[i];
		EXPECT_EQ(e.args[0], "bob");
		EXPECT_EQ(e.args[1], "alice");
		EXPECT_EQ(e.args[2], texts[i]);
		long tm = std::stol(e.args[3]);
		EXPECT_GE(tm, t0 - 1) << "the time the message was stored";
		EXPECT_LE(tm, stored) << "the time the message was stored, not delivered";
		// 5 marks a stored message, where a live one has 1.
		EXPECT_EQ(e.args[4], "5");
		// The first text was sent with utf8 0 and the second with 1; the flag is stored with each
		// message.
		EXPECT_EQ(e.args[5], i == 0 ? "0" : "1");
	}

	// Delivered once: the next login finds none.
	yahoo_logoff(bob);
	yahoo_close(bob);
	int again = login_ok("bob");
	// Long enough for a second delivery to show up if the messages had been kept.
	run_for(0.5);
	EXPECT_EQ(count(again, "got_im"), 0) << dump(again);
}

TEST_F(Server, AddAndRemoveBuddies)
{
	accounts({"alice", "carol", "dave"});
	int carol = login_ok("carol");
	int alice = login_ok("alice");
	EXPECT_TRUE(last_list(alice).empty());
	struct Step {
		const char *what;
		std::function<void()> act;
		std::vector<std::string> list;
		std::string error; // the new error, or empty for none
	};
	// Each step changes the list the next one starts from. A refused add or remove leaves the list
	// as it was and reports one error, with 0 in its second argument because the session goes on.
	const Step steps[] = {
		{"add an online user", [&] { yahoo_add_buddy(alice, "carol", "vornik_grp", "Hi . . .!"); }, {"vornik_grp/carol"}, ""},
		{"add again", [&] { yahoo_add_buddy(alice, "carol", "vornik_grp", "Hi . . .!"); }, {"vornik_grp/carol"},
		 "error(could not add carol to vornik_grp: already in the list, 0, 0)"},
		{"add an unknown id", [&] { yahoo_add_buddy(alice, "nosuchuser", "vornik_grp", ""); }, {"vornik_grp/carol"},
		 "error(could not add nosuchuser to vornik_grp: no such user, 0, 0)"},
		{"add an offline user", [&] { yahoo_add_buddy(alice, "dave", "Friends", ""); },
		 {"vornik_grp/carol", "Friends/dave"}, ""},
		{"remove", [&] { yahoo_remove_buddy(alice, "carol", "vornik_grp"); }, {"Friends/dave"}, ""},
		{"remove again", [&] { yahoo_remove_buddy(alice, "carol", "vornik_grp"); }, {"Friends/dave"},
		 "error(could not remove carol from vornik_grp: not in that group, 0, 0)"},
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.what);
		int errors = count(alice, "error");
		s.act();
		// The list request follows the change on the same connection, so its answer also shows
		// that the change was handled. That is why the errors can be checked right after it
		// without another wait.
		EXPECT_EQ(fresh_list(alice), s.list);
		auto errs = events(alice, "error");
		if (s.error.empty()) {
			EXPECT_EQ(static_cast<int>(errs.size()), errors) << dump(alice);
		} else {
			ASSERT_EQ(static_cast<int>(errs.size()), errors + 1) << dump(alice);
			EXPECT_EQ(errs.back().str(), s.error);
		}
	}
	// The added user heard of it, and the adder saw her online.
	EXPECT_EQ(times(carol, "contact_added(carol, alice, Hi . . .!)"), 1) << dump(carol);
	EXPECT_TRUE(has(alice, online("carol"))) << dump(alice);
}

TEST_F(Server, RejectedContact)
{
	accounts({"alice", "carol"});
	int alice = login_ok("alice");
	int carol = login_ok("carol");
	yahoo_add_buddy(alice, "carol", "Friends", "Hi");
	ASSERT_TRUE(wait_for(carol, "contact_added(carol, alice, Hi)")) << dump(carol);
	// The buddy is listed as soon as she is added, without waiting for her consent; the rejection
	// is what takes her off again.
	EXPECT_EQ(fresh_list(alice), (std::vector<std::string>{"Friends/carol"}));
	yahoo_reject_buddy(carol, "alice", "no thanks");
	ASSERT_TRUE(wait_for(alice, "rejected(carol, no thanks)")) << dump(alice);
	EXPECT_TRUE(fresh_list(alice).empty());
}

TEST_F(Server, DeadServerIsReportedOnce)
{
	accounts({"alice"});
	int id = login_ok("alice");
	auto live = live_handlers(id);
	ASSERT_EQ(live.size(), 1u);
	// Copied while it is still registered, because the handler is gone once the connection has
	// failed and its fd and data are needed for the late calls below.
	Handler h = live[0];
	// SIGKILL gives the server no chance to take leave, so the library learns of it only from the
	// closed connection.
	server.stop(SIGKILL);
	ASSERT_TRUE(run_until([&] { return count(id, "error") > 0; })) << dump(id);
	run_for(0.2);
	// A program may still call in with a handler it picked up earlier. Such calls must return 0
	// and report nothing more.
	for (int i = 0; i < 5; ++i) {
		EXPECT_EQ(yahoo_read_ready(id, h.fd, h.data), 0);
		EXPECT_EQ(yahoo_write_ready(id, h.fd, h.data), 0);
	}
	yahoo_send_im(id, nullptr, "bob", "into a dead socket", 0, 0);
	run_for(0.1);
	auto errs = events(id, "error");
	ASSERT_EQ(errs.size(), 1u) << dump(id);
	EXPECT_EQ(errs[0].args[1], "1") << "fatal";
	// The message names the server by address and port. The port is still known here because
	// stop() leaves it unchanged.
	EXPECT_NE(errs[0].args[0].find("127.0.0.1:" + std::to_string(server.port())), std::string::npos) << errs[0].str();
	// The one from the login; losing the connection is not reported as another login result.
	EXPECT_EQ(count(id, "login_response"), 1);
	EXPECT_TRUE(live_handlers(id).empty());
	ASSERT_FALSE(state().calls.empty());
	EXPECT_EQ(state().calls.back().rc, 0) << "0: the server closed the connection";
}

} // namespace

namespace {

using namespace harness;
using namespace ymsg::keys;

TEST_F(Server, OfflineQueueLongerThanOnePacket)
{
	accounts({"alice", "bob"});
	int alice = login_ok("alice");
	// Many small ones, then two that nearly fill a packet each: all arrive, in order.
	std::vector<std::string> sent;
	// The running number makes each text unique, so a swapped or repeated message is noticed. The
	// filler letter goes round the alphabet: message 27 is filled with "b".
	for (int i = 0; i < 300; ++i)
		sent.push_back("message " + std::to_string(i) + " " + std::string(400, 'a' + i % 26));
	sent.push_back(std::string(60000, 'x'));
	sent.push_back(std::string(60000, 'y'));
	sent.push_back("last");
	for (const std::string &m : sent)
		yahoo_send_im(alice, nullptr, "bob", m.c_str(), 0, 0);
	// With output queued there is a write handler beside the read handler; a single one left means
	// that everything has been written.
	ASSERT_TRUE(run_until([&] { return live_handlers(alice).size() == 1; })) << "output flushed";
	int before = count(alice, "got_ping");
	ASSERT_TRUE(ymsg::find_session(alice)->send_packet(ymsg::Packet(ymsg::SVC_PING, 0)));
	ASSERT_TRUE(run_until([&] { return count(alice, "got_ping") > before; })) << dump(alice);
	EXPECT_EQ(count(alice, "error"), 0) << dump(alice);

	int bob = login("bob");
	ASSERT_TRUE(run_until([&] { return count(bob, "got_im") >= static_cast<int>(sent.size()); }))
		<< count(bob, "got_im") << " of " << sent.size() << " arrived";
	run_for(0.2);
	auto ims = events(bob, "got_im");
	ASSERT_EQ(ims.size(), sent.size());
	// ASSERT stops at the first difference, so one lost message does not bring a failure for each
	// that follows.
	for (size_t i = 0; i < sent.size(); ++i) {
		ASSERT_EQ(ims[i].args[2], sent[i]) << "message " << i;
		ASSERT_EQ(ims[i].args[4], "5");
	}
}

// The account's own spelling everywhere, so the program can match list, presence and sender exactly.
TEST_F(Server, IdsInOtherLetterCase)
{
	accounts({"alice", "bob"});
	// Added as "ALICE" but listed as "alice". The login as "Alice" and the message to "BOB" below
	// are likewise reported in the accounts' own spelling.
	server.buddy_add("bob", "Friends", {"ALICE"});
	int bob = login_ok("bob");
	EXPECT_EQ(last_list(bob), (std::vector<std::string>{"Friends/alice"}));
	int alice = login_ok("Alice");
	EXPECT_TRUE(wait_for(bob, online("alice"))) << dump(bob);
	yahoo_send_im(alice, nullptr, "BOB", "hi", 0, 0);
	EXPECT_TRUE(wait_for(bob, "got_im(bob, alice, hi, 0, 1, 0)")) << dump(bob);
}

} // namespace
