// The loop's parts: the lists in arrival order that decide which connection times out first, the counts of
// connections against the descriptors, and the load meter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conn_counts.h"
#include "conn_list.h"
#include "load_meter.h"

using namespace ymsgd;

namespace {

// Front to back, walked by the links.
std::string order(const ConnList &list, Conn (&conns)[4])
{
	std::string s;
	for (Conn *c = list.front(); c; c = c->link.idle_hook.next)
		s += static_cast<char>('a' + (c - conns));
	return s;
}

} // namespace

TEST(ConnList, KeepsArrivalOrderAndMovesTheActiveToTheBack)
{
	struct Case {
		const char *ops; // +x appends or moves x to the back, -x removes it
		const char *want;
	} cases[] = {
		{"+a+b+c", "abc"}, {"+a+b+c+a", "bca"}, {"+a+b+c+c", "abc"}, {"+a+b+c+b", "acb"},
		{"+a+b+c-a", "bc"}, {"+a+b+c-b", "ac"}, {"+a+b+c-c", "ab"}, {"+a-a", ""},
		{"-a+b", "b"}, {"+a-a-a+a", "a"}, {"+a+b-a-b+c+d", "cd"}, {"+a+b+c+d-b-c+b", "adb"},
	};
	for (const Case &c : cases) {
		Conn conns[4];
		ConnList list(&Link::idle_hook);
		for (const char *op = c.ops; *op; op += 2) {
			Conn *x = &conns[op[1] - 'a'];
			if (*op == '+')
				list.push_back(x);
			else
				list.remove(x);
		}
		EXPECT_EQ(order(list, conns), c.want) << c.ops;
		// The links back from the last give the same order.
		std::string back;
		Conn *last = list.front();
		while (last && last->link.idle_hook.next)
			last = last->link.idle_hook.next;
		for (Conn *x = last; x; x = x->link.idle_hook.prev)
			back.insert(back.begin(), static_cast<char>('a' + (x - conns)));
		EXPECT_EQ(back, c.want) << c.ops;
	}
}

TEST(ConnList, TwoListsOfOneConnectionAreApart)
{
	Conn conns[4];
	ConnList login(&Link::login_hook), idle(&Link::idle_hook);
	for (Conn &c : conns) {
		login.push_back(&c);
		idle.push_back(&c);
	}
	login.remove(&conns[0]);
	idle.push_back(&conns[1]);
	EXPECT_EQ(login.front(), &conns[1]);
	EXPECT_EQ(idle.front(), &conns[0]);
	EXPECT_EQ(order(idle, conns), "acdb");
}

// With 8 descriptors: short from 6 open (three quarters), and again enough below 4 (half).
TEST(ConnCounts, DescriptorsRunShortAtThreeQuartersAndSufficeAgainBelowHalf)
{
	struct Case {
		const char *ops; // + opens a connection, - closes one
		bool short_of_fds;
	} cases[] = {
		{"+++++", false},    {"++++++", true},   {"++++++-", true},  {"++++++--", true},
		{"++++++---", false}, {"+++++-+", false}, {"++++++---+++", true},
	};
	for (const Case &c : cases) {
		ConnCounts counts(100, 100);
		counts.fd_limit(8);
		for (const char *op = c.ops; *op; ++op)
			if (*op == '+') {
				ASSERT_TRUE(counts.admit("10.0.0.1"));
				counts.opened();
			} else {
				counts.closed("10.0.0.1", true);
			}
		EXPECT_EQ(counts.short_of_fds(), c.short_of_fds) << c.ops;
	}
}

// A connection refused after its admission holds no place of its address, nor a descriptor.
TEST(ConnCounts, ARefusedConnectionCountsNowhere)
{
	ConnCounts counts(1, 1);
	counts.fd_limit(8);
	ASSERT_TRUE(counts.admit("10.0.0.1"));
	counts.refused("10.0.0.1");
	for (int i = 1; i <= 5; ++i) {
		ASSERT_TRUE(counts.admit("10.0.0." + std::to_string(i))) << i;
		counts.opened();
	}
	EXPECT_FALSE(counts.admit("10.0.0.1"));
	EXPECT_FALSE(counts.short_of_fds()) << "five open of eight, the refused one not among them";
}

// Windows of 100 ms: busy past half of one, quiet again below a fifth, unchanged between.
TEST(LoadMeter, BusyPastHalfQuietBelowAFifth)
{
	constexpr int64_t kMs = 1000000;
	struct Case {
		int percents[3]; // worked in three windows in a row
		bool busy;
	} cases[] = {
		{{50, 50, 50}, false}, {{51, 0, 0}, false}, {{51, 20, 20}, true},
		{{90, 19, 50}, false}, {{10, 30, 60}, true}, {{60, 40, 30}, true},
	};
	for (const Case &c : cases) {
		LoadMeter meter;
		meter.start(0);
		int64_t at = 0;
		std::string seen;
		for (int p : c.percents) {
			meter.worked(at, at + p * kMs);
			at += 100 * kMs;
			meter.worked(at, at); // the window ends
			seen += meter.busy() ? 'b' : 'q';
		}
		EXPECT_EQ(meter.busy(), c.busy) << seen;
	}
}
