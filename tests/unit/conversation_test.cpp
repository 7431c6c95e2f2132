// History limit and order, markup removal, talk -i and auto-reply, received messages on the screen, pop-ups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "conversation_support.h"
#include "incoming.h"
#include "lineview.h"
#include "vkcontext.h"
#include "vkgroup.h"

namespace {

namespace fs = std::filesystem;
using lines = std::vector<std::string>;

// Each test starts from reset_client, so history, partner, settings and screen cannot leak in from
// the one before. Tests that loop over cases with state of their own call it again inside the
// loop.
class Conversation : public ::testing::Test {
protected:
	void SetUp() override { reset_client(); }
};

// Flattens one partner's chain into strings in list order, with "> " for a nonzero type and "< "
// for zero. On the way it checks that the record's num equals the number of linked nodes, so each
// history test verifies that counter as well.
lines stored(const char *who)
{
	lines out;
	for (vornik_msglist *p = hdr.nxt; p; p = p->nxt) {
		if (std::strcmp(p->id, who) != 0)
			continue;
		int n = 0;
		for (vornik_msgs *m = p->msgs; m; m = m->nxt, ++n)
			out.push_back((m->type ? "> " : "< ") + std::string(m->buf));
		EXPECT_EQ(n, p->num);
	}
	return out;
}

// Hands over writable copies, because vornik_store_message takes non-const pointers. The copies
// are gone on return, so the history has to keep text of its own for the later reads to work.
void store(const std::string &text, const char *who, int type)
{
	std::string t = text, w = who;
	vornik_store_message(t.data(), w.data(), type);
}

TEST_F(Conversation, HistoryKeepsExactlyTheLimitHeldToItsRange)
{
	// The setting can hold more than the range allows: 0 is expected to act as 1, and 256 and
	// 65535 as 255.
	struct {
		unsigned short setting;
		int kept;
	} const cases[] = {{20, 20}, {2, 2}, {1, 1}, {0, 1}, {255, 255}, {256, 255}, {65535, 255}};
	for (auto c : cases) {
		SCOPED_TRACE(c.setting);
		reset_client();
		cfg.max_hist = c.setting;
		int total = c.kept + 5;
		for (int i = 1; i <= total; ++i)
			store(std::to_string(i), "bob", i % 2);
		lines want;
		for (int i = total - c.kept + 1; i <= total; ++i)
			want.push_back((i % 2 ? "> " : "< ") + std::to_string(i));
		EXPECT_EQ(stored("bob"), want);
	}
}

TEST_F(Conversation, ALoweredLimitDropsTheOldestAtTheNextLine)
{
	// Line i consists of i letters, so the survivors can be told apart by length. With the limit
	// lowered to 3, the 21st line has to push out 18 old ones at once, leaving those of 19 and 20
	// letters and itself. It is also longer than any line it replaces.
	cfg.max_hist = 20;
	for (int i = 1; i <= 20; ++i)
		store(std::string(static_cast<size_t>(i), 'x'), "bob", 0);
	cfg.max_hist = 3;
	store("a longer line than any kept so far", "bob", 1);
	EXPECT_EQ(stored("bob"), (lines{"< " + std::string(19, 'x'), "< " + std::string(20, 'x'),
					"> a longer line than any kept so far"}));
}

TEST_F(Conversation, PartnersAreKeptInCreationOrderWithTheirFirstSpelling)
{
	// A walk from hdr meets the newest partner first, so the expected order is the reverse of
	// creation. The later lines for alice must not move her record, and "Alice" must land in it
	// without changing its spelling.
	store("one", "alice", 1);
	store("two", "bob", 0);
	store("three", "alice", 0);
	store("four", "Alice", 1);
	// Ids are cut to 254 characters. The second line for the 300-character id has to find the
	// record under the cut form instead of opening another.
	std::string longid(300, 'q');
	store("five", longid.c_str(), 0);
	store("six", longid.c_str(), 1);

	lines order;
	for (vornik_msglist *p = hdr.nxt; p; p = p->nxt)
		order.push_back(p->id);
	EXPECT_EQ(order, (lines{longid.substr(0, 254), "bob", "alice"}));
	EXPECT_EQ(stored("alice"), (lines{"> one", "< three", "> four"}));
	EXPECT_EQ(stored(longid.substr(0, 254).c_str()), (lines{"< five", "> six"}));
}

TEST_F(Conversation, RestoreLabelsBothKindsWithTheCurrentPartner)
{
	// Restoring takes only the lines of the partner named, so carol's must not show. Both labels
	// carry bob's name and only the arrows and the attribute tell sent from received. Seven
	// attribute cells cover "bob << " with its blank, and the row after the newline is indented
	// and has no attribute.
	std::strcpy(to_id, "bob");
	store("hi there", "bob", 1);
	store("two\nrows", "bob", 0);
	store("other", "carol", 0);
	vornik_restore_history(to_id);
	EXPECT_EQ(rows_to_cursor(), (lines{"bob << hi there", "bob >> two", "  rows", ""}));
	EXPECT_EQ(row_attrs(0), "mmmmmmm");
	EXPECT_EQ(row_attrs(1), "ppppppp");
	EXPECT_EQ(row_attrs(2), "");

	// A partner without history still gets the screen emptied, so bob's rows must not remain.
	std::strcpy(to_id, "nobody");
	vornik_restore_history(to_id);
	EXPECT_EQ(rows_to_cursor(), (lines{""}));
}

TEST_F(Conversation, MarkupRemoval)
{
	// A tag runs from the first "<" to the next ">", whatever lies between: in "<<b>>x" the part
	// "<<b>" goes and ">x" stays. A "<" that is not closed takes the rest of the text with it,
	// while a lone ">" is ordinary text. Entities and blanks are left as they are.
	struct {
		const char *in, *out;
	} const cases[] = {
		{"plain text", "plain text"},
		{"<b>bold</b> and <font face=\"x\">font</font>", "bold and font"},
		{"<#FF0000>red", "red"},
		{"cut <here and no end", "cut "},
		{"a > b", "a > b"},
		{"<b></b>", ""},
		{"<<b>>x", ">x"},
		{"&lt;kept&gt; \t  spaces", "&lt;kept&gt; \t  spaces"},
		{"<", ""},
		{"", ""},
	};
	for (auto c : cases) {
		std::string s = c.in;
		vornik_strip_markup(s.data());
		// Stripping works in place and leaves the string object's size alone, so the comparison
		// goes by the terminating NUL.
		EXPECT_STREQ(s.c_str(), c.out) << c.in;
	}
}

TEST_F(Conversation, TalkByIndex)
{
	set_buddies({{"Friends", "f1", YAHOO_STATUS_AVAILABLE},
		     {"Friends", "f2", YAHOO_STATUS_AVAILABLE},
		     {"Work", "w1", YAHOO_STATUS_AVAILABLE},
		     {"Work", "w2", YAHOO_STATUS_AVAILABLE},
		     {"Work", "w3", YAHOO_STATUS_AVAILABLE}});
	// The index is group, dot, position, both counted from 1. A number out of range falls back to
	// the first entry: "2.99" gives w1, "99.1" gives f1, and so does a group number too large for
	// an int. Anything but digits, one dot and digits is refused, including signs, blanks and
	// trailing letters.
	struct {
		const char *index;
		const char *partner; // null: the usage message, nothing selected
	} const cases[] = {
		{"2.3", "w3"},	{"2.2", "w2"}, {"1.2", "f2"}, {"2.99", "w1"}, {"99.1", "f1"}, {"0.0", "f1"},
		{"99999999999.1", "f1"}, {"2", nullptr}, {"2.", nullptr}, {".3", nullptr}, {"a.b", nullptr},
		{"2.3.4", nullptr}, {"-1.2", nullptr}, {"+2.3", nullptr}, {" 2.3", nullptr}, {"2.3x", nullptr},
		{"", nullptr},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.index);
		// A marker value, so that a refused index can be seen to leave the partner untouched.
		std::strcpy(to_id, "before");
		cfg.message_mode = 0;
		clear_screen();
		std::string arg = c.index;
		vornik_message_index(arg.data());
		if (c.partner) {
			EXPECT_STREQ(to_id, c.partner);
			EXPECT_EQ(cfg.message_mode, 1);
			EXPECT_EQ(rows_to_cursor(), (lines{""}));
		} else {
			EXPECT_STREQ(to_id, "before");
			EXPECT_EQ(cfg.message_mode, 0);
			EXPECT_EQ(rows_to_cursor(), (lines{"Usage : talk <yahoo_id> | -i <index>", ""}));
			EXPECT_EQ(row_attrs(0), std::string(36, 'u'));
		}
	}
}

TEST_F(Conversation, TalkByIndexWithoutBuddiesSelectsNothing)
{
	// With no rings built, even a well-formed index has nothing to select, and message mode must
	// stay off.
	std::string arg = "1.1";
	vornik_message_index(arg.data());
	EXPECT_STREQ(to_id, "");
	EXPECT_EQ(cfg.message_mode, 0);
}

TEST_F(Conversation, WallEchoesTheGroup)
{
	set_buddies({{"Friends", "f1", YAHOO_STATUS_AVAILABLE}, {"Work", "w1", YAHOO_STATUS_OFFLINE}});
	// Group 7 of two falls back to the first, but group 0 prints nothing, unlike the 0 in talk by
	// index. A set spam flag drops the brackets. The only member of Work is offline, and the echo
	// is expected all the same.
	struct {
		int group;
		char spam;
		const char *echo; // null: nothing at all
	} const cases[] = {
		{2, 0, "[Work] << hello all"}, {2, 1, "Work << hello all"}, {7, 0, "[Friends] << hello all"},
		{0, 0, nullptr},
	};
	for (auto c : cases) {
		clear_screen();
		std::string msg = "hello all";
		vornik_message_group(c.group, msg.data(), c.spam);
		if (c.echo) {
			EXPECT_EQ(rows_to_cursor(), (lines{c.echo, ""}));
			EXPECT_EQ(row_attrs(0), std::string(std::strlen(c.echo), 'm'));
		} else {
			EXPECT_EQ(rows_to_cursor(), (lines{""}));
		}
	}
	// A message to a group is neither kept in the history nor allowed to set reset_flag.
	EXPECT_EQ(hdr.nxt, nullptr);
	EXPECT_EQ(cfg.reset_flag, 0);
}

TEST_F(Conversation, AutoReplyText)
{
	// The cases run in order without a reset, each starting from the text the last one left.
	// Turning the reply off keeps its text, null turns it on again with that text, and an empty
	// string replaces it by the bare prefix. Only the whole word "off", in any case, switches it
	// off; "off please" is a text.
	struct {
		const char *arg;
		unsigned char on;
		std::string text;
	} const cases[] = {
		{"back soon", 1, "AUTO-GENERATED-MSG: back soon"},
		{"OfF", 0, "AUTO-GENERATED-MSG: back soon"},
		{"", 1, "AUTO-GENERATED-MSG: "},
		{"off", 0, "AUTO-GENERATED-MSG: "},
		{"off please", 1, "AUTO-GENERATED-MSG: off please"},
		{nullptr, 1, "AUTO-GENERATED-MSG: off please"},
	};
	for (auto c : cases) {
		std::string arg = c.arg ? c.arg : "";
		vornik_set_autoreply(c.arg ? arg.data() : nullptr);
		EXPECT_EQ(cfg.ar, c.on) << (c.arg ? c.arg : "null");
		EXPECT_EQ(armsg, c.text);
	}
	std::string longer(300, 'z');
	vornik_set_autoreply(longer.data());
	// The prefix takes 20 of the 254 characters, which leaves 234 of the 300 letters.
	EXPECT_EQ(std::strlen(armsg), 254u);
	EXPECT_EQ(std::string(armsg).substr(20), std::string(234, 'z'));
}

struct receive_case {
	const char *name;
	bool message_mode;
	// Nonzero marks a stored message delivered late; zero is a live one.
	long tm;
	const char *from;
	const char *text;
	lines rows, attrs; // the screen from the top through the cursor's row, after the burst
	// Live messages enter the history, offline ones do not.
	bool stored;
};

TEST_F(Conversation, ReceivedMessagesInEachDisplayType)
{
	const receive_case cases[] = {
		{"from the partner", true, 0, "alice", "<b>hi</b>", {"alice >> hi", "alice <<"},
		 {"ppppppppp", "mmmmmmmmm"}, true},
		{"from another in message mode", true, 0, "bob", "hi", {"[bob] >> hi", "alice <<"},
		 {"xxxxxxxxx", "mmmmmmmmm"}, true},
		{"in command mode", false, 0, "alice", "hi", {"[alice] >> hi", "Vornik $"}, {"xxxxxxxxxxx", ""}, true},
		{"offline, on a row of its own, ending it", false, 1234, "carol", "while you were out",
		 {"", "[ Offline message from carol >> ] while you were out", "Vornik $"}, {"", std::string(34, 'o'), ""},
		 false},
		{"a newline inside continues indented; other controls are spelled out", true, 0, "alice",
		 "one\ntwo\r\x1b[2J", {"alice >> one", "  two^M^[[2J", "alice <<"}, {"ppppppppp", "", "mmmmmmmmm"},
		 true},
		{"a sender with a newline stays on the header's row", false, 0, "ev\nil", "x", {"[ev^Jil] >> x", "Vornik $"},
		 {"xxxxxxxxxxxx", ""}, true},
	};
	for (const receive_case &c : cases) {
		SCOPED_TRACE(c.name);
		reset_client();
		// Partner and mode are set before drop_prompt, because the prompt shows them: "alice <<"
		// in message mode, "Vornik $" in command mode.
		std::strcpy(to_id, "alice");
		cfg.message_mode = c.message_mode;
		drop_prompt();
		incoming_begin();
		ext_yahoo_got_im(1, "me", c.from, c.text, c.tm, 0, 0);
		// An offline message puts the prompt back under itself at once.
		EXPECT_EQ(incoming_end(), c.tm == 0);
		EXPECT_EQ(rows_to_cursor(), c.rows);
		for (size_t y = 0; y < c.attrs.size(); ++y)
			EXPECT_EQ(row_attrs(static_cast<int>(y)), c.attrs[y]) << "row " << y;
		// The sender's id is kept raw here. For "ev\nil" only the screen shows "^J"; the list,
		// from_id and the history lookup use the real newline.
		EXPECT_STREQ(recv_cl[0], c.from);
		EXPECT_STREQ(from_id, c.from);
		EXPECT_EQ(stored(c.from).size(), c.stored ? 1u : 0u);
		EXPECT_EQ(cfg.reset_flag, 1);
	}
}

// What stands on the screen: the prompt in message mode with a half-typed line.
void half_typed(const char *typed)
{
	std::strcpy(to_id, "alice");
	cfg.message_mode = 1;
	drop_prompt();
	append_input(typed);
	// The burst is still open on return, so a caller can deliver messages at once and has to close
	// it with incoming_end.
	incoming_begin();
}

TEST_F(Conversation, AHalfTypedLineComesBackBehindTheNewPrompt)
{
	half_typed("hal");
	ext_yahoo_got_im(1, "me", "bob", "news", 0, 0, 0);
	// True means that this call brought the prompt back; false means there was nothing to bring
	// back.
	EXPECT_TRUE(incoming_end());
	EXPECT_EQ(rows_to_cursor(), (lines{"[bob] >> news", "alice << hal"}));
	EXPECT_EQ(row_attrs(0), "xxxxxxxxx");
	EXPECT_EQ(row_attrs(1), "mmmmmmmmm");
	EXPECT_EQ(ix, 3);

	// Offline too: the typed line is taken off first and the header opens a row of its own.
	incoming_begin();
	ext_yahoo_got_im(1, "me", "bob", "old", 99, 0, 0);
	EXPECT_EQ(rows_to_cursor(), (lines{"[bob] >> news", "", "[ Offline message from bob >> ] old", "alice << hal"}));
	// The offline message has already redrawn the prompt, so closing the burst has nothing left to
	// do.
	EXPECT_FALSE(incoming_end());
}

// While a view holds the screen, messages are kept; the first burst after it shows them in order,
// unless the session ended meanwhile.
TEST_F(Conversation, MessagesHeldDuringAViewShowInOrderInTheNextBurst)
{
	// Held messages are only shown while poll_loop says that the session runs; the second half of
	// the test clears it.
	cfg.poll_loop = 1;
	half_typed("hal");
	incoming_hold();
	ext_yahoo_got_im(1, "me", "alice", "one", 0, 0, 0);
	ext_yahoo_got_im(1, "me", "bob", "two", 0, 0, 0);
	EXPECT_FALSE(incoming_end());
	EXPECT_EQ(rows_to_cursor(), (lines{"alice << hal"}));
	incoming_release();
	incoming_begin();
	// No message arrives within this burst. It returns true because the two held ones are shown in
	// it.
	EXPECT_TRUE(incoming_end());
	EXPECT_EQ(rows_to_cursor(), (lines{"alice >> one", "[bob] >> two", "alice << hal"}));

	incoming_hold();
	incoming_begin();
	ext_yahoo_got_im(1, "me", "bob", "lost", 0, 0, 0);
	// The session ends while "lost" is still held, so the release must discard it and the next
	// burst must find nothing.
	cfg.poll_loop = 0;
	incoming_release();
	incoming_begin();
	EXPECT_FALSE(incoming_end());
	EXPECT_EQ(rows_to_cursor(), (lines{"alice >> one", "[bob] >> two", "alice << hal"}));
}

TEST_F(Conversation, ABurstTakesTheTypedLineOffOnceAndBringsItBackOnce)
{
	half_typed("hal");
	for (const char *text : {"one", "two", "three"})
		ext_yahoo_got_im(1, "me", "alice", text, 0, 0, 0);
	// Between messages the cursor waits on an empty row. The prompt is not redrawn until the burst
	// ends, however many messages come.
	EXPECT_EQ(rows_to_cursor(), (lines{"alice >> one", "alice >> two", "alice >> three", ""}));
	EXPECT_TRUE(incoming_end());
	EXPECT_FALSE(incoming_end());
	EXPECT_EQ(rows_to_cursor(), (lines{"alice >> one", "alice >> two", "alice >> three", "alice << hal"}));

	// An offline message in the middle of a burst still stands under a prompt of its own.
	clear_screen();
	ix = 0;
	half_typed("");
	ext_yahoo_got_im(1, "me", "bob", "live", 0, 0, 0);
	ext_yahoo_got_im(1, "me", "bob", "old", 99, 0, 0);
	// Read before incoming_end: the prompt is there already, put back by the offline message.
	EXPECT_EQ(rows_to_cursor(), (lines{"[bob] >> live", "", "[ Offline message from bob >> ] old", "alice <<"}));
}

TEST_F(Conversation, DroppedMessagesChangeNothing)
{
	// Auto-reply is on, so a dropped message would have the chance to trigger an answer. A null
	// text or a null sender must leave the received list, the history and reset_flag as they were.
	cfg.ar = 1;
	ext_yahoo_got_im(1, "me", "bob", nullptr, 0, 0, 0);
	ext_yahoo_got_im(1, "me", nullptr, "x", 0, 0, 0);
	EXPECT_EQ(rows_to_cursor(), (lines{""}));
	EXPECT_STREQ(recv_cl[0], "");
	EXPECT_EQ(hdr.nxt, nullptr);
	EXPECT_EQ(cfg.reset_flag, 0);
}

TEST_F(Conversation, AnUndeliveredMessageIsReportedAndChangesNothingElse)
{
	// The attribute covers the fixed sentence only. "Message to zed not delivered." has 29
	// characters; without a recipient it shrinks to 22, and the escape byte spelled "^[" in the
	// longer id makes it 33.
	const std::string fixed(29, 'o');
	const struct {
		const char *name;
		const char *to, *why;
		lines rows, attrs;
	} cases[] = {
		{"no reason", "zed", "", {"Message to zed not delivered.", "Vornik $"}, {fixed, ""}},
		{"no text at all", "zed", nullptr, {"Message to zed not delivered.", "Vornik $"}, {fixed, ""}},
		{"the reason after a blank, in the normal attribute", "zed", "No such account.",
		 {"Message to zed not delivered. No such account.", "Vornik $"}, {fixed, ""}},
		{"no recipient named", "", "Not stored.", {"Message not delivered. Not stored.", "Vornik $"},
		 {std::string(22, 'o'), ""}},
		{"controls spelled out, a newline indented", "z\x1b[Hed", "full\r\nlater",
		 {"Message to z^[[Hed not delivered. full^M", "  later", "Vornik $"}, {std::string(33, 'o'), "", ""}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		reset_client();
		cfg.ar = 1;
		drop_prompt();
		incoming_begin();
		// The sixth argument, 2, marks a message that could not be delivered. The id is then the
		// recipient and the text the reason, so nothing may be recorded as received even though
		// auto-reply is on.
		ext_yahoo_got_im(1, "me", c.to, c.why, 0, 2, 0);
		EXPECT_TRUE(incoming_end());
		EXPECT_EQ(rows_to_cursor(), c.rows);
		for (size_t y = 0; y < c.attrs.size(); ++y)
			EXPECT_EQ(row_attrs(static_cast<int>(y)), c.attrs[y]) << "row " << y;
		EXPECT_STREQ(recv_cl[0], "");
		EXPECT_EQ(hdr.nxt, nullptr);
		EXPECT_EQ(cfg.reset_flag, 0);
	}
}

TEST_F(Conversation, ANoticeOutsideTheLoopsReadingBringsTheLineBackAtOnce)
{
	half_typed("hal");
	// Closes the burst first, so that the notice comes outside of one and has to restore the typed
	// line by itself.
	EXPECT_FALSE(incoming_end());
	show_notice("Yahoo Error: not sent\n", stdout);
	EXPECT_EQ(rows_to_cursor(), (lines{"Yahoo Error: not sent", "alice << hal"}));
	EXPECT_EQ(row_attrs(0), std::string(21, 'x'));
	EXPECT_FALSE(incoming_end());
}

TEST_F(Conversation, ANoticeWhileACommandRunsIsOneMoreRowOfItsOutput)
{
	drop_prompt();
	append_input("touch bob");
	// As Enter runs a command: the line ends, the command prints, the prompt follows.
	print_attr(ATTR_NORMAL, "\n");
	ix = 0;
	{
		// While this object lives, a notice prints as plain output and leaves the prompt alone.
		// The scope has to end before drop_prompt. The notice is given without a newline and still
		// must end its row, or the prompt would stand behind it.
		command_output running;
		print_attr(ATTR_NORMAL, "Adding\n");
		show_notice("Yahoo Error: not sent", stdout);
	}
	drop_prompt();
	incoming_begin();
	EXPECT_FALSE(incoming_end());
	EXPECT_EQ(rows_to_cursor(), (lines{"Vornik $touch bob", "Adding", "Yahoo Error: not sent", "Vornik $"}));
}

TEST_F(Conversation, Utf8TextIsConvertedWhenFlagged)
{
	// The conversion goes to the locale's encoding. Under UTF-8 the same bytes must come back.
	ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
	ext_yahoo_got_im(1, "me", "bob", "gr\xc3\xbc\xc3\x9f", 0, 0, 1);
	EXPECT_EQ(stored("bob"), (lines{"< gr\xc3\xbc\xc3\x9f"}));
	// The locale belongs to the whole process, so it is put back for the tests that follow.
	setlocale(LC_CTYPE, "C");
}

// A kdialog on PATH that writes each call's arguments, one per line, into a file of its own.
class Popups : public Conversation {
protected:
	fs::path dir, calls;
	std::string old_path;

	// The base set-up has to run first: it clears cfg and restores the real clock, and would undo
	// kde_pres and the test clock if it came later. The test directory goes to the front of PATH,
	// so its kdialog is found before an installed one.
	void SetUp() override
	{
		Conversation::SetUp();
		char tmpl[] = "/tmp/vornik-popups-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir = tmpl;
		calls = dir / "calls";
		// Each call appends one line made of the argument count and the first three arguments,
		// such as "3|--passivepopup|m1|1". The count would give away a text that was split into
		// several words.
		install("#!/bin/sh\nf=\"" + calls.string() + "\"\n"
			"printf '%s|%s|%s|%s\\n' \"$#\" \"$1\" \"$2\" \"$3\" >> \"$f\"\n");
		const char *p = std::getenv("PATH");
		old_path = p ? p : "";
		setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
		cfg.kde_pres = 1;
		vornik_clock = [](time_t *) { return now; };
		now = 1000000;
	}
	void TearDown() override
	{
		setenv("PATH", old_path.c_str(), 1);
		fs::remove_all(dir);
	}
	void install(const std::string &script)
	{
		// The temporary stream closes at the end of this statement, so the script is complete and
		// no longer open for writing when it is run.
		std::ofstream(dir / "kdialog") << script;
		fs::permissions(dir / "kdialog", fs::perms::owner_all);
	}
	lines seen()
	{
		lines out;
		std::ifstream in(calls);
		for (std::string l; std::getline(in, l);)
			out.push_back(l);
		return out;
	}
	// The pop-ups run detached; wait until `count` have written, then a little longer for strays.
	lines wait_for(size_t count)
	{
		// Gives up after about five seconds, 500 waits of 10 ms, so a missing pop-up fails the
		// comparison instead of hanging the test.
		for (int i = 0; i < 500 && seen().size() < count; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		std::this_thread::sleep_for(std::chrono::milliseconds(150));
		return seen();
	}
	void raise(const char *text, int flag)
	{
		std::string t = text;
		vornik_notification(t.data(), flag);
	}
	// Static because the clock is a plain function pointer: the lambda set in SetUp may not
	// capture the fixture.
	static inline time_t now;
};

TEST_F(Popups, MessagePopupsAreRateLimitedOnTheirOwnWindow)
{
	// A message pop-up needs more than 120 seconds since the last one raised. m1 starts the window
	// at 1000000, m4 comes 121 seconds later and moves it to 1000121, and m7 at 1000242 is again
	// 121 seconds on. Suppressed messages and presence pop-ups leave it where it is, and a clock
	// set back gives a negative distance, which also suppresses.
	struct {
		time_t at;
		const char *text;
		int flag;
	} const steps[] = {
		{1000000, "m1", 0},  // first of the run: the window is measured from the epoch
		{1000060, "m2", 0},  // inside the window
		{1000061, "p1", 1},  // presence: never limited
		{1000120, "m3", 0},  // exactly 120: still suppressed
		{1000121, "m4", 0},  // 121: raised
		{1000131, "m5", 0},  // a presence pop-up did not move the window
		{1000200, "p2", 1},
		{999000, "m6", 0},   // clock set back: suppressed
		{1000242, "m7", 0},
	};
	for (auto s : steps) {
		now = s.at;
		raise(s.text, s.flag);
	}
	lines got = wait_for(5);
	// The pop-ups are separate processes and may write in any order.
	std::sort(got.begin(), got.end());
	EXPECT_EQ(got, (lines{"3|--passivepopup|m1|1", "3|--passivepopup|m4|1", "3|--passivepopup|m7|1",
			      "3|--passivepopup|p1|1", "3|--passivepopup|p2|1"}));
	EXPECT_EQ(last, 1000242);
}

TEST_F(Popups, BellOffRaisesNothingAndKeepsTheWindow)
{
	cfg.notice = 0;
	raise("m1", 0);
	raise("p1", 1);
	// A pop-up that is not raised must not start the window either. Otherwise m3, at the same
	// clock time, would be suppressed.
	EXPECT_EQ(last, 0);
	cfg.notice = 1;
	cfg.kde_pres = 0;
	raise("m2", 0);
	EXPECT_EQ(last, 0);
	cfg.kde_pres = 1;
	raise("m3", 0);
	EXPECT_EQ(wait_for(1), (lines{"3|--passivepopup|m3|1"}));
}

TEST_F(Popups, TextArrivesLiterallyAsOneArgumentAndNoChildIsLeft)
{
	const char *text = "a \"q\" 'b' $HOME `id` ; rm x & > y | z";
	// Quotes, a variable, backticks, a semicolon, redirection and a pipe would each change the
	// result if a shell read the text. Flag 1 keeps the rate limit out of this test.
	raise(text, 1);
	EXPECT_EQ(wait_for(1), (lines{std::string("3|--passivepopup|") + text + "|1"}));
	errno = 0;
	// ECHILD means that the process has no children at all, neither running ones nor ended ones
	// that nobody waited for.
	EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
	EXPECT_EQ(errno, ECHILD);
	EXPECT_FALSE(fs::exists(dir / "y"));
}

TEST_F(Popups, ProbeSetsPresenceOnlyOnSuccess)
{
	// Only a normal exit with status 0 counts as present. The first script gives that for the
	// exact probe arguments and 3 for others; the rest stand for a failing exit, death by a signal
	// and a missing program.
	struct {
		const char *script; // null: no kdialog at all
		unsigned char present;
	} const cases[] = {
		{"#!/bin/sh\n[ \"$1|$2|$3\" = '--passivepopup|logging in|1' ] && exit 0\nexit 3\n", 1},
		{"#!/bin/sh\nexit 1\n", 0},
		{"#!/bin/sh\nkill -TERM $$\n", 0},
		{nullptr, 0},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.script ? c.script : "missing");
		cfg.kde_pres = 0;
		if (c.script)
			install(c.script);
		else
			fs::remove(dir / "kdialog");
		// PATH is narrowed to the now empty directory, so a kdialog installed on the machine
		// cannot answer.
		if (!c.script)
			setenv("PATH", dir.c_str(), 1);
		init_and_check_kde();
		EXPECT_EQ(cfg.kde_pres, c.present);
	}
}

TEST_F(Popups, EveryMessageAsksForAPopup)
{
	// The text is nothing but markup and strips to an empty string, yet a pop-up is still
	// expected.
	ext_yahoo_got_im(1, "me", "bob", "<i></i>", 0, 0, 0);
	// Moves just past the 120-second window, so the offline message can raise its own.
	now += 121;
	ext_yahoo_got_im(1, "me", "carol", "x", 5, 0, 0);
	lines got = wait_for(2);
	std::sort(got.begin(), got.end());
	EXPECT_EQ(got, (lines{"3|--passivepopup|Message from bob|1", "3|--passivepopup|Message from carol|1"}));
}

} // namespace
