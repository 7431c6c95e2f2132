// The loop's lists in arrival order, which decide which connection times out first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conn_list.h"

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
