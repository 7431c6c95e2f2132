// The group rings: numbering, both walk orders, the visitors and the questions, over tables of server lists.
#include "vkgroup.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct rec {
	const char *group;
	const char *id;
};

void build(const std::vector<rec> &list)
{
	YList *tail = nullptr;
	for (const rec &r : list) {
		auto *ya = static_cast<yahoo_account *>(std::calloc(1, sizeof(yahoo_account)));
		std::strcpy(ya->group, r.group);
		std::strcpy(ya->yahoo_id, r.id);
		YList *node = y_list_prepend(nullptr, ya);
		if (tail) {
			tail->next = node;
			node->prev = tail;
		} else {
			buddies = node;
		}
		tail = node;
	}
	mk_glist();
}

void drop()
{
	free_glist();
	while (buddies) {
		YList *next = buddies->next;
		std::free(buddies->data);
		y_list_free_1(buddies);
		buddies = next;
	}
}

// "1 A[1 x 2 y] 2 B[1 z]": groups and members in the order the walk visits them. The numbered
// walk goes through the visitors; the other steps over the groups itself, as the model does.
std::string walk(bool numbered)
{
	std::string out;
	auto show = [&out, numbered](const YGroupList &g) {
		if (!out.empty())
			out += ' ';
		out += std::to_string(g.id) + ' ' + g.name + '[';
		for_each_member(
			g,
			[&out](const yahoo_account_list &b) {
				if (out.back() != '[')
					out += ' ';
				out += std::to_string(b.id) + ' ' + b.ya->yahoo_id;
			},
			numbered ? member_order::numbered : member_order::descending);
		out += ']';
	};
	if (numbered)
		for_each_group(show);
	else
		for (YGroupList *g = buddygroups; g; g = descending_next(buddygroups, g))
			show(*g);
	return out;
}

// Where a record stands in the rings, as "group.member", or "none".
std::string place(const yahoo_account *ya)
{
	if (!ya)
		return "none";
	for (YGroupList *g = buddygroups; g; g = numbered_next(buddygroups, g))
		for (yahoo_account_list *b = g->ya_list; b; b = numbered_next(g->ya_list, b))
			if (b->ya == ya)
				return std::to_string(g->id) + '.' + std::to_string(b->id);
	return "not in the rings";
}

// Both links of every node agree, each ring closes on its head and every group is marked.
void expect_rings_consistent()
{
	if (!buddygroups)
		return;
	YGroupList *g = buddygroups;
	do {
		EXPECT_EQ(g->prev->next, g);
		EXPECT_EQ(g->next->prev, g);
		EXPECT_TRUE(g->empty);
		ASSERT_NE(g->ya_list, nullptr);
		yahoo_account_list *b = g->ya_list;
		do {
			EXPECT_EQ(b->prev->next, b);
			EXPECT_EQ(b->next->prev, b);
			b = b->prev;
		} while (b != g->ya_list);
		g = g->prev;
	} while (g != buddygroups);
}

// The group number of a group, or "none".
std::string number_of(const YGroupList *g) { return g ? std::to_string(g->id) : "none"; }

struct ring_case {
	const char *name;
	std::vector<rec> list;
	std::string numbered;
	std::string descending;
	// looked-up id, where search_glist finds it, where find_buddy finds it, the group group_of names
	std::vector<std::vector<std::string>> lookups;
};

const ring_case kCases[] = {
	{"empty list", {}, "", "", {{"x", "none", "none", "none"}}},
	{"one buddy", {{"A", "x"}}, "1 A[1 x]", "1 A[1 x]", {{"x", "1.1", "1.1", "1"}, {"X", "1.1", "1.1", "1"}, {"y", "none", "none", "none"}}},
	// The server folds ASCII letters only: É is not é.
	{"an id with letters beyond ASCII",
	 {{"A", "Jos\xc3\xa9"}},
	 "1 A[1 Jos\xc3\xa9]",
	 "1 A[1 Jos\xc3\xa9]",
	 {{"jOS\xc3\xa9", "1.1", "1.1", "1"}, {"Jos\xc3\x89", "none", "none", "none"}}},
	{"three of one group",
	 {{"A", "x"}, {"A", "y"}, {"A", "z"}},
	 "1 A[1 x 2 y 3 z]",
	 "1 A[1 x 3 z 2 y]",
	 {{"z", "1.3", "1.3", "1"}}},
	{"runs A, B, A stay three groups",
	 {{"A", "x"}, {"B", "y"}, {"A", "z"}},
	 "1 A[1 x] 2 B[1 y] 3 A[1 z]",
	 "1 A[1 x] 3 A[1 z] 2 B[1 y]",
	 {{"z", "3.1", "3.1", "3"}, {"y", "2.1", "2.1", "2"}}},
	{"names differing in case are two groups",
	 {{"A", "x"}, {"a", "y"}},
	 "1 A[1 x] 2 a[1 y]",
	 "1 A[1 x] 2 a[1 y]",
	 {}},
	{"five groups: head, then downwards",
	 {{"A", "a1"}, {"B", "b1"}, {"B", "b2"}, {"C", "c1"}, {"D", "d1"}, {"E", "e1"}},
	 "1 A[1 a1] 2 B[1 b1 2 b2] 3 C[1 c1] 4 D[1 d1] 5 E[1 e1]",
	 "1 A[1 a1] 5 E[1 e1] 4 D[1 d1] 3 C[1 c1] 2 B[1 b1 2 b2]",
	 {}},
	{"one buddy in groups 1 and 2: group 1 first in both orders",
	 {{"A", "bob"}, {"B", "bob"}},
	 "1 A[1 bob] 2 B[1 bob]",
	 "1 A[1 bob] 2 B[1 bob]",
	 {{"bob", "1.1", "1.1", "1"}}},
	{"one buddy in groups 2 and 3: the ring search meets 3 first, the server order and group_of 2",
	 {{"A", "amy"}, {"B", "bob"}, {"C", "bob"}},
	 "1 A[1 amy] 2 B[1 bob] 3 C[1 bob]",
	 "1 A[1 amy] 3 C[1 bob] 2 B[1 bob]",
	 {{"bob", "3.1", "2.1", "2"}}},
	{"one buddy in groups 2 and 4: group_of names the lower number",
	 {{"A", "amy"}, {"B", "bob"}, {"C", "cy"}, {"D", "bob"}},
	 "1 A[1 amy] 2 B[1 bob] 3 C[1 cy] 4 D[1 bob]",
	 "1 A[1 amy] 4 D[1 bob] 3 C[1 cy] 2 B[1 bob]",
	 {{"bob", "4.1", "2.1", "2"}, {"Bob", "4.1", "2.1", "2"}}},
	{"an id listed twice in one group: the higher number comes first head-then-descending",
	 {{"A", "x"}, {"A", "d"}, {"A", "y"}, {"A", "d"}},
	 "1 A[1 x 2 d 3 y 4 d]",
	 "1 A[1 x 4 d 3 y 2 d]",
	 {{"d", "1.4", "1.2", "1"}, {"D", "1.4", "1.2", "1"}}},
};

class Rings : public ::testing::TestWithParam<ring_case> {
protected:
	void TearDown() override { drop(); }
};

TEST_P(Rings, NumbersWalksAndLookups)
{
	const ring_case &c = GetParam();
	build(c.list);
	EXPECT_EQ(buddygroups == nullptr, c.list.empty());
	EXPECT_EQ(walk(true), c.numbered);
	EXPECT_EQ(walk(false), c.descending);
	expect_rings_consistent();
	for (const auto &l : c.lookups) {
		EXPECT_EQ(place(search_glist(l[0].c_str())), l[1]) << "search_glist " << l[0];
		EXPECT_EQ(place(find_buddy(l[0].c_str())), l[2]) << "find_buddy " << l[0];
		EXPECT_EQ(number_of(group_of(l[0].c_str())), l[3]) << "group_of " << l[0];
	}
}

INSTANTIATE_TEST_SUITE_P(ServerLists, Rings, ::testing::ValuesIn(kCases),
			 [](const auto &info) {
				 std::string n;
				 for (const char *p = info.param.name; *p; ++p)
					 n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
				 return n;
			 });

// The list the questions below are asked of: 1 A[1 alice 2 Alan 3 bob] 2 B[1 al] 3 A[1 alice 2 carol].
class Questions : public ::testing::Test {
protected:
	void SetUp() override
	{
		build({{"A", "alice"}, {"A", "Alan"}, {"A", "bob"}, {"B", "al"}, {"A", "alice"}, {"A", "carol"}});
	}
	void TearDown() override { drop(); }
};

struct number_case {
	unsigned group, member;
	const char *found; // the id there, "no group" or "no member"
};

const number_case kNumbers[] = {
	{1, 1, "alice"},     {1, 3, "bob"},	  {2, 1, "al"},	       {3, 2, "carol"},	 {1, 4, "no member"},
	{1, 0, "no member"}, {2, 2, "no member"}, {0, 1, "no group"}, {4, 1, "no group"}, {~0u, 1, "no group"},
};

TEST_F(Questions, GroupAndMemberByNumber)
{
	for (const number_case &c : kNumbers) {
		YGroupList *g = group_numbered(c.group);
		yahoo_account_list *b = g ? member_numbered(*g, c.member) : nullptr;
		std::string got = !g ? "no group" : !b ? "no member" : b->ya->yahoo_id;
		EXPECT_EQ(got, c.found) << c.group << '.' << c.member;
		EXPECT_EQ(number_of(g), g ? std::to_string(c.group) : "none");
		EXPECT_EQ(b ? b->id : c.member, c.member);
	}
}

struct prefix_case {
	const char *prefix;
	size_t count;
	const char *last; // null when nothing matches
};

// The last match is the numbered walk's: head-then-descending would end on "al" for "" and "a".
const prefix_case kPrefixes[] = {
	{"", 6, "carol"}, {"a", 4, "alice"},	 {"AL", 4, "alice"},  {"ala", 1, "Alan"},
	{"bOb", 1, "bob"}, {"alice", 2, "alice"}, {"alicex", 0, nullptr}, {"z", 0, nullptr},
};

TEST_F(Questions, IdsWithAPrefixLetterCaseAside)
{
	for (const prefix_case &c : kPrefixes) {
		prefix_matches m = ids_with_prefix(c.prefix);
		EXPECT_EQ(m.count, c.count) << '"' << c.prefix << '"';
		EXPECT_EQ(std::string(m.last ? m.last : "null"), c.last ? c.last : "null") << '"' << c.prefix << '"';
	}
}

TEST(Rings, SingleNodesLinkToThemselves)
{
	build({{"A", "x"}});
	ASSERT_NE(buddygroups, nullptr);
	EXPECT_EQ(buddygroups->next, buddygroups);
	EXPECT_EQ(buddygroups->prev, buddygroups);
	EXPECT_EQ(buddygroups->ya_list->next, buddygroups->ya_list);
	EXPECT_EQ(buddygroups->ya_list->prev, buddygroups->ya_list);
	drop();
}

TEST(Rings, ReleasedRingsLeaveNothingToFind)
{
	build({{"A", "x"}, {"B", "y"}});
	free_glist();
	EXPECT_EQ(buddygroups, nullptr);
	EXPECT_EQ(search_glist("x"), nullptr);
	EXPECT_EQ(find_buddy("x"), nullptr);
	EXPECT_EQ(group_numbered(1), nullptr);
	EXPECT_EQ(group_of("x"), nullptr);
	EXPECT_EQ(ids_with_prefix("").count, 0u);
	EXPECT_EQ(walk(true), "");
	free_glist(); // without rings: nothing
	drop();
}

} // namespace
