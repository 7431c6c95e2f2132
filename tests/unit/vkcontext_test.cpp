// Contexts and the recent lists: assignment, the Alt walks and their shared position, "ps" and "reap".
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conversation_support.h"
#include "vkcontext.h"

namespace {

using ids = std::vector<std::string>;

// Drives the client through its own entry points, sending and receiving lines, and checks how
// partners are spread over the context slots and the two recent lists. A partner stays in its slot
// in context, while send_cl and recv_cl keep the most recent partner first; when the slots are
// full, the one sent to longest ago gives way. The walks and the slot switch then choose the
// partner in to_id from these lists. All of this is global state, so reset_client must run before
// each scenario.
ids filled(char **list)
{
	ids out;
	for (int i = 0; i < num_context; ++i)
		out.push_back(list[i]);
	// Only empty entries at the end are dropped; a gap between partners stays as an empty string
	// and fails the comparison.
	while (!out.empty() && out.back().empty())
		out.pop_back();
	return out;
}

// The user's path: choose the partner with "talk", then type a line.
void send_to(const std::string &who)
{
	vornik_message_id(const_cast<char *>(who.c_str()));
	std::string line = "hello " + who;
	send_msg(line.data());
}

void receive_from(const std::string &who)
{
	ext_yahoo_got_im(1, "me", who.c_str(), "hi", 0, 0, 0);
}

ids numbered(const char *prefix, int from, int to)
{
	ids out;
	for (int i = from; i <= to; ++i)
		out.push_back(prefix + std::to_string(i));
	return out;
}

class Contexts : public ::testing::Test {
protected:
	void SetUp() override { reset_client(); }
};

struct assignment_case {
	const char *name;
	ids sends;
	ids contexts;
	ids sent;
};

TEST_F(Contexts, AssignmentFollowsTheSentList)
{
	// Ten partners fill all the slots, so whatever a case adds through then meets a full table.
	ids ten = numbered("P", 1, 10);
	auto then = [&](ids more) {
		ids all = ten;
		all.insert(all.end(), more.begin(), more.end());
		return all;
	};
	// P1 was sent to longest ago and sits in slot 0, so P11 lands there; P12 then takes slot 1
	// from P2.
	ids eleven_in_one = ten;
	eleven_in_one[0] = "P11";
	ids twelve = eleven_in_one;
	twelve[1] = "P12";
	ids p2_replaced = ten;
	p2_replaced[1] = "P11";
	const assignment_case cases[] = {
		{"A, B, A", {"A", "B", "A"}, {"A", "B"}, {"A", "B"}},
		{"a case variant is the same partner, kept as first spelled", {"Ann", "B", "aNN"}, {"Ann", "B"},
		 {"Ann", "B"}},
		{"ten fill in order", ten, ten, {"P10", "P9", "P8", "P7", "P6", "P5", "P4", "P3", "P2", "P1"}},
		{"the eleventh takes the slot of the one sent to longest ago", then({"P11"}), eleven_in_one,
		 {"P11", "P10", "P9", "P8", "P7", "P6", "P5", "P4", "P3", "P2"}},
		{"and the twelfth the next", then({"P11", "P12"}), twelve,
		 {"P12", "P11", "P10", "P9", "P8", "P7", "P6", "P5", "P4", "P3"}},
		{"a partner with a context keeps it, oldest or not", then({"P1"}), ten,
		 {"P1", "P10", "P9", "P8", "P7", "P6", "P5", "P4", "P3", "P2"}},
		{"after P1 again, P2 is the oldest", then({"P1", "P11"}), p2_replaced,
		 {"P11", "P1", "P10", "P9", "P8", "P7", "P6", "P5", "P4", "P3"}},
	};
	for (const assignment_case &c : cases) {
		SCOPED_TRACE(c.name);
		// SetUp runs once for the whole test, so each case has to clear the partners of the one
		// before.
		reset_client();
		for (const std::string &who : c.sends)
			send_to(who);
		EXPECT_EQ(filled(context), c.contexts);
		EXPECT_EQ(filled(send_cl), c.sent);
		// Sending sets this flag, and the next walk then starts at the front of its list.
		EXPECT_EQ(cfg.reset_flag, 1);
	}
}

TEST_F(Contexts, SwitchSelectsBySlotDigit)
{
	for (const char *who : {"A", "B", "C"})
		send_to(who);
	// Q4 to Q10 take slots 3 to 9 behind A, B and C, so the digit counts from zero: key 9 selects
	// the tenth partner, Q10.
	for (int i = 4; i <= 10; ++i)
		send_to("Q" + std::to_string(i));
	cfg.message_mode = 0;

	struct {
		char key;
		const char *partner;
	} const cases[] = {{'0', "A"}, {'2', "C"}, {'9', "Q10"}};
	for (auto c : cases) {
		// Starting from a clear screen, the rows read back below are only those this switch drew.
		clear_screen();
		vkswitch_context(c.key);
		EXPECT_STREQ(to_id, c.partner);
		EXPECT_EQ(cfg.message_mode, 1);
		// The history is drawn (the stored line under the partner's label) and then the prompt.
		std::string label = std::string(c.partner) + " << ";
		EXPECT_EQ(rows_to_cursor(), (ids{label + "hello " + c.partner, std::string(c.partner) + " <<"}));
	}
}

TEST_F(Contexts, EmptySlotRingsAndChangesNothing)
{
	send_to("A");
	cfg.message_mode = 0;
	clear_screen();
	// Only slot 0 is in use, so digit 4 names an empty one.
	vkswitch_context('4');
	EXPECT_STREQ(to_id, "A");
	EXPECT_EQ(cfg.message_mode, 0);
	EXPECT_EQ(rows_to_cursor(), (ids{"", "Vornik $"}));
}

TEST_F(Contexts, ReceiveWalkStepsBackAndWraps)
{
	for (const char *who : {"A", "B", "D"})
		receive_from(who);
	ASSERT_EQ(filled(recv_cl), (ids{"D", "B", "A"}));
	ids walked;
	// Three partners and four steps: the fourth passes the end of the list and comes back to D.
	for (int i = 0; i < 4; ++i) {
		vkcycle_context(recv_cl);
		walked.push_back(to_id);
	}
	EXPECT_EQ(walked, (ids{"D", "B", "A", "D"}));
	EXPECT_EQ(cfg.message_mode, 1);
}

TEST_F(Contexts, BothWalksShareOnePosition)
{
	for (const char *who : {"X", "Y"})
		send_to(who);
	for (const char *who : {"R1", "R2", "R3", "R4"})
		receive_from(who);
	// recv_cl is R4, R3, R2, R1; the flag the last message set starts the walk at the front.
	vkcycle_context(send_cl);
	EXPECT_STREQ(to_id, "Y");
	vkcycle_context(send_cl);
	EXPECT_STREQ(to_id, "X");
	// The two steps through send_cl used positions 0 and 1, so this one reads position 2 of
	// recv_cl, which is R2. With a position for each list it would be R4.
	vkcycle_context(recv_cl);
	EXPECT_STREQ(to_id, "R2");

	// Any message in between starts the next walk at the most recent partner again.
	receive_from("R1");
	// The message moved R1 to the front, giving R1, R4, R3, R2. Going on from the old position
	// would reach R2 instead.
	vkcycle_context(recv_cl);
	EXPECT_STREQ(to_id, "R1");
}

TEST_F(Contexts, WalkingAnEmptyListRedrawsTheCurrentPartner)
{
	send_to("A");
	cfg.message_mode = 0;
	clear_screen();
	// Nothing was received, so recv_cl is empty although send_cl holds A; the walk does not fall
	// back on the other list.
	vkcycle_context(recv_cl);
	EXPECT_STREQ(to_id, "A");
	EXPECT_EQ(cfg.message_mode, 0);
	EXPECT_EQ(rows_to_cursor(), (ids{"A << hello A", "Vornik $"}));
}

TEST_F(Contexts, ShowListsTenNumberedSlots)
{
	send_to("alice");
	send_to("bob");
	clear_screen();
	vornik_show_context();
	ids want = {"context:1 alice", "context:2 bob"};
	for (int i = 3; i <= 10; ++i)
		want.push_back("context:" + std::to_string(i));
	// The cursor's row counts too: a blank row follows the ten slots and the cursor rests on an
	// empty row below it.
	want.insert(want.end(), {"", ""});
	EXPECT_EQ(rows_to_cursor(), want);
}

struct reap_case {
	const char *name;
	const char *argument;
	ids contexts;
	ids sent;
	ids received;
};

TEST_F(Contexts, ReapClosesTheGaps)
{
	const reap_case cases[] = {
		{"a middle partner", "B", {"A", "C", "D"}, {"D", "C", "A"}, {"C", "A"}},
		{"the first slot", "A", {"B", "C", "D"}, {"D", "C", "B"}, {"C", "B"}},
		{"a first word with blanks around it", "  D  more", {"A", "B", "C"}, {"C", "B", "A"}, {"C", "B", "A"}},
		{"an unknown id", "Z", {"A", "B", "C", "D"}, {"D", "C", "B", "A"}, {"C", "B", "A"}},
		{"a case variant is the same id", "b", {"A", "C", "D"}, {"D", "C", "A"}, {"C", "A"}},
		{"nothing", "", {"A", "B", "C", "D"}, {"D", "C", "B", "A"}, {"C", "B", "A"}},
	};
	for (const reap_case &c : cases) {
		SCOPED_TRACE(c.name);
		reset_client();
		// D is only sent to, never received from, so removing D must leave recv_cl as it was.
		for (const char *who : {"A", "B", "C"})
			receive_from(who);
		for (const char *who : {"A", "B", "C", "D"})
			send_to(who);
		// The argument is passed as writable text, so each case hands over its own copy.
		std::string arg = c.argument;
		vornik_remove_context(arg.data());
		EXPECT_EQ(filled(context), c.contexts);
		EXPECT_EQ(filled(send_cl), c.sent);
		EXPECT_EQ(filled(recv_cl), c.received);
	}
}

TEST_F(Contexts, AfterReapTheNextPartnerFillsTheFreedEnd)
{
	ids ten = numbered("P", 1, 10);
	for (const std::string &who : ten)
		send_to(who);
	char p3[] = "P3";
	// Removing P3 moves P4 to P10 one slot down, which leaves the last slot free for N.
	vornik_remove_context(p3);
	send_to("N");
	EXPECT_EQ(filled(context), (ids{"P1", "P2", "P4", "P5", "P6", "P7", "P8", "P9", "P10", "N"}));
	// Full again: the oldest, P1, gives up its slot; contexts and the sent list hold the same partners.
	send_to("M");
	EXPECT_EQ(filled(context), (ids{"M", "P2", "P4", "P5", "P6", "P7", "P8", "P9", "P10", "N"}));
	// One list is in order of recency and the other in slot order, so both are sorted before they
	// are compared.
	ids sent = filled(send_cl), ctx = filled(context);
	std::sort(sent.begin(), sent.end());
	std::sort(ctx.begin(), ctx.end());
	EXPECT_EQ(sent, ctx);
}

TEST_F(Contexts, LongIdsAreCutToFit)
{
	std::string longid(400, 'x');
	send_to(longid);
	// Of the 400 characters 254 are kept.
	EXPECT_EQ(std::string(context[0]), longid.substr(0, 254));
	// The full id must still match its shortened entry; otherwise this second line would open
	// another context and add a second entry to send_cl.
	send_to(longid);
	EXPECT_EQ(filled(context).size(), 1u);
	EXPECT_EQ(filled(send_cl).size(), 1u);
}

} // namespace
